#!/usr/bin/python3
"""Row changes on a large file, `zdev sql` against sqlite3.

usage: edit_differential.py ZDEV WORKDIR [ROWS]   (default 10000)

sqlite3 writes a file of ROWS rows (two indexes on the big table, one of
them DESC and NOCASE over a text column, some rows spilling into overflow
pages) a second, small table with its own index, a table with UNIQUE indexes
(NOCASE, and two columns one of them DESC) and an AUTOINCREMENT table. The same change
statements then run on two copies: one statement per `zdev sql` process on
ours (each a save of its edits), all of them through sqlite3 on theirs.
Checked afterwards: sqldiff finds no difference, PRAGMA integrity_check
says ok on ours, and every page of the small table and its index still has
its page number and its bytes (a change to one table leaves the others'
pages alone). Duplicates into the UNIQUE table are refused and leave ours
byte-identical.
Prints every mismatch and exits 1 when there was one.
"""
import os
import random
import shutil
import sys

from sqlite_oracle import integrity_check, run_sqlite, run_zdev, sqldiff, sqlite

ZDEV, WORK = sys.argv[1], sys.argv[2]
ROWS = int(sys.argv[3]) if len(sys.argv) > 3 else 10000
PAGE = 4096
failures = []


def build(path):
    sqlite(path, "\n".join([
        "PRAGMA page_size=%d;" % PAGE,
        "CREATE TABLE big(id INTEGER PRIMARY KEY, k INT, g INT, name TEXT, v REAL);",
        "CREATE TABLE other(a INT, b TEXT);",
        "CREATE TABLE uniq(id INTEGER PRIMARY KEY, code TEXT COLLATE NOCASE UNIQUE, a INT, b INT, "
        "UNIQUE(a DESC, b));",
        "CREATE TABLE auto(id INTEGER PRIMARY KEY AUTOINCREMENT, v TEXT);",
        "BEGIN;",
        # Even rowids only, so that rows can go between them; every 997th row
        # carries a text long enough for overflow pages.
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %d) "
        "INSERT INTO big SELECT 2 * i, (i * 7919) %% %d, i %% 100, "
        "CASE WHEN i %% 997 = 0 THEN hex(zeroblob(3000 + i %% 5000)) ELSE 'name-' || i END, "
        "(i %% 1000) / 1000.0 FROM n;" % (ROWS, ROWS),
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
        "INSERT INTO other SELECT i, 'o' || i FROM n;",
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %d) "
        "INSERT INTO uniq SELECT i, 'code-' || i, i %% 100, i / 100 FROM n;" % ROWS,
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
        "INSERT INTO auto(v) SELECT 'v' || i FROM n;",
        "DELETE FROM auto WHERE id > 2990;",
        "COMMIT;",
        "CREATE INDEX big_k ON big(k);",
        "CREATE INDEX big_name ON big(name COLLATE NOCASE DESC);",
        "CREATE INDEX other_a ON other(a);",
    ]))


def pages_of(db, names):
    out = sqlite(db, "SELECT pageno FROM dbstat WHERE name IN (%s) ORDER BY pageno;" %
                 ", ".join("'%s'" % n for n in names))
    return [int(x) for x in out.split()]


def page_bytes(db, numbers):
    with open(db, "rb") as f:
        data = f.read()
    return {n: data[(n - 1) * PAGE:n * PAGE] for n in numbers}


def script():
    rnd = random.Random(ROWS)
    top = 2 * ROWS
    s = []
    for _ in range(12):
        # Between two rows, at the end, and one the engine numbers itself.
        s.append("INSERT INTO big VALUES (%d, %d, 7, 'mid-%d', 0.5)" % (2 * rnd.randint(1, ROWS) + 1,
                                                                     rnd.randint(0, ROWS), rnd.randint(0, 99)))
        top += 1
        s.append("INSERT INTO big VALUES (%d, %d, 8, 'End', 0.25)" % (top, rnd.randint(0, ROWS)))
        s.append("INSERT INTO big(k, g, name, v) VALUES (%d, 9, 'auto', 1.5)" % rnd.randint(0, ROWS))
        top += 1
    big = "x" * 9000
    s += [
        # Overflow records: new, grown, shrunk, removed.
        "INSERT INTO big VALUES (%d, 1, 1, '%s', 2.0)" % (2 * (ROWS // 3) + 1, big),
        "UPDATE big SET name = '%s' WHERE id = %d" % (big[:5000], 2 * (ROWS // 2)),
        "UPDATE big SET name = 'short' WHERE id = %d" % (2 * 997),
        "DELETE FROM big WHERE id = %d" % (2 * 997 * 2),
        # One row by rowid: an indexed column, then a rowid move.
        "UPDATE big SET k = -5, name = 'Renamed' WHERE id = %d" % (2 * (ROWS // 4)),
        "UPDATE big SET id = %d WHERE id = %d" % (top + 100, 2 * (ROWS // 5)),
        "DELETE FROM big WHERE id = %d" % (2 * (ROWS // 6)),
        # A tenth of the rows, one value each.
        "UPDATE big SET v = 9.75 WHERE g < 10",
        # A run of rows, whole leaves emptied; then rows that need pages
        # again (from the freelist).
        "DELETE FROM big WHERE id BETWEEN %d AND %d" % (ROWS // 2, ROWS // 2 + min(3000, ROWS // 4)),
    ]
    for i in range(20):
        s.append("INSERT INTO big VALUES (%d, %d, 5, 'refill %d', 0.5)" % (ROWS // 2 + 2 * i + 1, i, i))
    s.append("UPDATE big SET k = k + 1 WHERE g = 42")
    for i in range(12):
        # Keys that are free (some only by case or by a NULL), at the end and
        # between others; rows that move; the counter past deleted rows.
        code = rnd.randint(1, ROWS)
        s += [
            "INSERT INTO uniq VALUES (%d, 'new-%d', %d, %d)" % (2 * ROWS + 2 * i, i, rnd.randint(0, 99), ROWS + i),
            "INSERT INTO uniq(code, a, b) VALUES (NULL, 5, NULL)",
            "UPDATE uniq SET code = 'CODE-%d' WHERE id = %d" % (code, code),
            "UPDATE uniq SET code = 'moved-%d', a = -1, b = %d WHERE id = %d" % (i, i, rnd.randint(1, ROWS)),
            "DELETE FROM uniq WHERE id = %d" % rnd.randint(1, ROWS),
            "INSERT INTO auto(v) VALUES ('a%d')" % i,
        ]
    s += [
        "INSERT INTO auto VALUES (5000, 'given')",
        "DELETE FROM auto WHERE id >= 4000",
        "UPDATE auto SET id = 4500 WHERE id = 7",
        "INSERT INTO auto(v) VALUES ('past them')",
    ]
    return s


# Each breaks a UNIQUE index; sqlite3 refuses them all.
DUPLICATES = [
    "INSERT INTO uniq VALUES (%d, 'Code-2', 77, 77)",
    "INSERT INTO uniq VALUES (%d, 'unique', 3, 0)",
    "INSERT INTO uniq VALUES (%d, 'one', 1000, 0), (%d, 'ONE', 1001, 0)",
    "UPDATE uniq SET code = 'code-5' WHERE id = 4",
]


def main():
    os.makedirs(WORK, exist_ok=True)
    ours = os.path.join(WORK, "ours.db")
    theirs = os.path.join(WORK, "theirs.db")
    build(theirs)
    shutil.copy(theirs, ours)
    kept = pages_of(ours, ["other", "other_a"])
    before = page_bytes(ours, kept)
    statements = script()
    for stmt in statements:
        r = run_zdev(ZDEV, ours, [stmt])
        if r.returncode != 0 or '"error"' in r.stdout:
            failures.append("zdev failed: %s -> %s%s" % (stmt[:120], r.stdout, r.stderr))
    sqlite(theirs, ";\n".join(statements) + ";\n")
    with open(ours, "rb") as f:
        image = f.read()
    for d in DUPLICATES:
        stmt = d.replace("%d", str(10 * ROWS))
        r = run_zdev(ZDEV, ours, [stmt])
        if r.returncode == 0 or '"error"' not in r.stdout:
            failures.append("duplicate taken: %s -> %s" % (stmt, r.stdout))
        t = run_sqlite(theirs, stmt + ";\n")
        if "UNIQUE constraint failed" not in t.stderr:
            failures.append("sqlite3 took the duplicate: %s" % stmt)
        with open(ours, "rb") as f:
            if f.read() != image:
                failures.append("a refused duplicate changed the file: %s" % stmt)
    check = integrity_check(ours)
    if check != "ok\n":
        failures.append("integrity_check: %s" % check[:2000])
    diff = sqldiff(ours, theirs)
    if diff:
        failures.append("sqldiff:\n%s" % diff[:2000])
    after = page_bytes(ours, kept)
    moved = [n for n in kept if before[n] != after[n]]
    if moved or pages_of(ours, ["other", "other_a"]) != kept:
        failures.append("pages of the untouched table changed: %s" % moved[:20])
    for f in failures:
        print(f)
    print("%d rows, %d statements: %s" % (ROWS, len(statements), "FAILED" if failures else "ok"))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
