"""Only the file engine reaches the parts of its state.

Usage: storage_parts.py FOLDER...
ZSQLite hands its parts (the pager, the schema, the transactions) to the
storage files' helpers through ZSqlStateParts (its own accessors are
private), and the failure being worded through accessors it keeps public
for them. Nothing above the file engine (the statement layer, the
application, the tools) may use either: it goes through ZSQLite's
operations. Offending lines are listed and the exit
status is 1.
"""
import os
import re
import sys

CALL = re.compile(r"\b(Pager|Schema|Transactions|ErrorText)\(\)|\bSetFaultPage\(|\bZSqlStateParts\b")


def main(folders):
    bad = []
    files = 0
    for folder in folders:
        for d, _, names in sorted(os.walk(folder)):
            for n in sorted(names):
                if not n.endswith((".h", ".cpp")):
                    continue
                files += 1
                full = os.path.join(d, n)
                with open(full, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        if CALL.search(line):
                            bad.append(f"{full}:{number}: {line.strip()}")
    if files == 0:
        print("no sources in " + " ".join(folders))
        return 1
    if bad:
        print("code above the file engine reaches into ZSQLite's parts:")
        print("\n".join(bad))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
