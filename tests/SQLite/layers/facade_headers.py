"""The parts of the file engine's state stand under the facade, not beside it.

Usage: facade_headers.py STORAGE_FOLDER
ZSQLite (ZSQLite.h) is built on its parts: the pager, the schema cache, the
transactions, the page overlay, the lazily read file, the connection and
its WAL index. No header of the folder but the facade's own includes
ZSQLite.h (a part that included it back would make one tangle of them), and
the pager's own files (the pager, the page cache, the connection, the
journal and WAL protocols, the page overlay, the file services) include it
nowhere: they know the file and its pages, never the whole state.
Offending files are listed and the exit status is 1.
"""
import os
import re
import sys

FACADE = re.compile(r'#include\s+"ZClasses/SQLite/Storage/ZSQLite\.h"')
PAGER_FILES = ("ZSqlPager", "ZSqlLazyFile", "ZSqlConnection", "ZSqlJournal", "ZSqlWalIndex",
               "ZSqlPageOverlay", "ZSqlStorageIo")


def main(folder):
    bad = []
    seen = 0
    for name in sorted(os.listdir(folder)):
        stem, ext = os.path.splitext(name)
        if ext not in (".h", ".cpp") or name == "ZSQLite.h":
            continue
        walled = ext == ".h" or stem in PAGER_FILES
        if not walled:
            continue
        seen += 1
        with open(os.path.join(folder, name), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                if FACADE.search(line):
                    bad.append(f"{name}:{number}: {line.strip()}")
    if seen == 0:
        print("no sources in " + folder)
        return 1
    if bad:
        print("parts of the file engine include the facade ZSQLite.h:")
        print("\n".join(bad))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
