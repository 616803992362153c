"""A floor of the framework includes nothing from above it.

Usage: floor_includes.py FOLDER ALLOWED_PREFIX...
Every project #include (a quoted one, or one naming ZClasses/, ZulvarUI/,
TKDB/ or Apps/) in the folder's files must start with one of the allowed
prefixes (e.g. ZClasses/Platform/); standard and outside libraries' headers
in angle brackets are always allowed. Offending lines are listed and the exit
status is 1.
"""
import os
import re
import sys

PROJECT = ("ZClasses/", "ZulvarUI/", "TKDB/", "Apps/")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]*)[>"]')


def main(folder, allowed):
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
                project = quote == '"' or path.startswith(PROJECT)
                if (project and not path.startswith(allowed)) or ".." in path:
                    bad.append(f"{name}:{number}: {line.strip()}")
    if files == 0:
        print(f"no sources in {folder}")
        return 1
    if bad:
        print(f"{folder} includes headers from above its floor (allowed: {', '.join(allowed)}); "
              "move the type down to the floor that needs it or hand what is needed down as an argument:")
        print("\n".join(bad))
        return 1
    return 0


if __name__ == "__main__":
    if len(sys.argv) < 3:
        print(__doc__)
        sys.exit(2)
    sys.exit(main(sys.argv[1], tuple(sys.argv[2:])))
