"""The parts of the file engine's state stand under the facade, not beside it.

Usage: facade_headers.py STORAGE_FOLDER
ZSQLite (ZSQLite.h) is built on its parts: the pager, the schema cache, the
transactions, the page overlay, the lazily read file, the connection and
its WAL index. No header of the folder but the facade's own includes
ZSQLite.h (a part that included it back would make one tangle of them), and
the pager's own files (the pager, the page cache, the connection, the
journal and WAL protocols, the page overlay, the file services) include it
nowhere: they know the file and its pages, never the whole state.

The pager owns its operations behind private state: ZSqlPager.h declares
no data member in a public section, and befriends only the facade (whose
members still keep pager rules beside the schema's); the facade keeps its parts' accessors (Pager(), Schema(),
Transactions()) out of its public section, so only ZSqlStateParts, for the
storage files' helpers, reaches them.
Offending files are listed and the exit status is 1.
"""
import os
import re
import sys

FACADE = re.compile(r'#include\s+"ZClasses/SQLite/Storage/ZSQLite\.h"')
PAGER_FRIENDS = {"ZSQLite"}
PART_ACCESSORS = re.compile(r"\b(Pager|Schema|Transactions)\(\)\s*(const\s*)?\{")
PAGER_FILES = ("ZSqlPager", "ZSqlPagerOpen", "ZSqlLazyFile", "ZSqlConnection", "ZSqlJournal", "ZSqlWalIndex",
               "ZSqlPageOverlay", "ZSqlStorageIo")


def class_statements(text, name):
    """The statements of class `name`'s own body (nested bodies skipped), each
    as (access, text), comments removed."""
    text = re.sub(r"//[^\n]*", "", text)
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    m = re.search(r"\bclass\s+" + name + r"\b[^;{]*\{", text)
    if m is None:
        return None
    access, depth, current, out = "private", 1, "", []
    for ch in text[m.end():]:
        if ch == "{":
            depth += 1
            current += ch
            continue
        if ch == "}":
            depth -= 1
            if depth == 0:
                break
            current += ch
            if depth == 1:  # an inline body ends its statement
                out.append((access, current.strip()))
                current = ""
            continue
        if depth > 1:
            current += ch
            continue
        current += ch
        label = re.fullmatch(r"\s*(public|private|protected)\s*:", current)
        if label:
            access, current = label.group(1), ""
        elif ch == ";":
            out.append((access, current.strip()))
            current = ""
    return out


def is_data_member(statement):
    s = statement.rstrip(";").strip()
    head = s.split("=")[0]
    if not s or "(" in head or "operator" in head or s.startswith(("using ", "friend ", "enum", "typedef",
                                                         "static_assert", "struct ", "class ")):
        return False
    return True


def pager_walls(folder):
    bad = []
    with open(os.path.join(folder, "ZSqlPager.h"), encoding="utf-8") as f:
        pager = class_statements(f.read(), "ZSqlPager")
    if not pager:
        return ["ZSqlPager.h: class ZSqlPager not found"]
    for access, st in pager:
        if access == "public" and is_data_member(st):
            bad.append("ZSqlPager.h: a public data member: " + " ".join(st.split()))
        friend = re.match(r"friend\s+(?:class|struct)?\s*(\w+)", st)
        if friend and friend.group(1) not in PAGER_FRIENDS:
            bad.append("ZSqlPager.h: befriends " + friend.group(1))
    with open(os.path.join(folder, "ZSQLite.h"), encoding="utf-8") as f:
        facade = class_statements(f.read(), "ZSQLite")
    if not facade:
        return bad + ["ZSQLite.h: class ZSQLite not found"]
    for access, st in facade:
        if access == "public" and PART_ACCESSORS.search(st):
            bad.append("ZSQLite.h: a part's accessor in the public section: " + " ".join(st.split()))
    return bad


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
    walls = pager_walls(folder)
    if walls:
        print("the pager's state or the facade's parts are open to all:")
        print("\n".join(walls))
    return 1 if bad or walls else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
