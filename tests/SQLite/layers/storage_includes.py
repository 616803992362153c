"""The SQLite file engine includes nothing from above it.

Usage: storage_includes.py STORAGE_DIR. Every #include in the folder's
files must name a header of the folder itself or of the runtime library
(Core, Platform, Text, System, Json), or a standard or outside library's
header; anything else
(the SQL layer in ../Sql, DB, the UI, the application) is listed and the
exit status is 1.
"""
import os
import re
import sys

ALLOWED = ("ZClasses/SQLite/Storage/", "ZClasses/Core/", "ZClasses/Platform/", "ZClasses/Text/",
           "ZClasses/System/", "ZClasses/Json/")
PROJECT = ("ZClasses/", "ZulvarUI/", "TKDB/", "Apps/")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]*)[>"]')


def main(folder):
    bad = []
    files = 0
    paths = sorted(os.path.join(d, n) for d, _, names in os.walk(folder) for n in names)
    for full in paths:
        if not full.endswith((".h", ".cpp", ".c")):
            continue
        files += 1
        name = os.path.relpath(full, folder)
        with open(full, encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                quote, path = m.groups()
                # Project headers are named from the source root in quotes;
                # in angle brackets only standard and outside libraries'.
                ok = path.startswith(ALLOWED) if quote == '"' or path.startswith(PROJECT) else True
                if not ok or ".." in path:
                    bad.append(f"{name}:{number}: {line.strip()}")
    if files == 0:
        print(f"no sources in {folder}")
        return 1
    if bad:
        print("The SQLite file engine (Storage) includes headers from above it; hand what it needs down "
              "as an argument (as ZSqlRowCheck does) or move it into Storage:")
        print("\n".join(bad))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
