#!/usr/bin/python3
"""The SQL layer against the sqlite3 program on the same files.

usage: bench_sql.py ZDEV [ROWS...]     (default rows: 100000 1000000)

For each table size a database is written by sqlite3 into a temporary
folder; then each operation runs as one process of `zdev sql FILE QUERY` and
one of `sqlite3 -json FILE QUERY` (open, run, print, exit), best of a few
runs. Prints milliseconds and the ratio ours / sqlite3. Reads aim at 2x or
less; the INSERT rebuilds the whole image in memory by design, and its save
writes only the changed pages behind a rollback journal.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

ZDEV = sys.argv[1]
SIZES = [int(a) for a in sys.argv[2:]] or [100000, 1000000]
RUNS = 3


def build(path, rows):
    script = [
        "PRAGMA page_size=4096;",
        "CREATE TABLE big(id INTEGER PRIMARY KEY, k INT, g INT, name TEXT, v REAL);",
        "CREATE TABLE dim(g INT, title TEXT);",
        "BEGIN;",
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %d) "
        "INSERT INTO big SELECT i, (i * 7919) %% %d, i %% 100, 'name-' || i || '-' || hex(randomblob(24)), "
        "abs(random() %% 1000000) / 1000000.0 FROM n;" % (rows, rows),
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99) "
        "INSERT INTO dim SELECT i, 'group ' || i FROM n;",
        "COMMIT;",
        "CREATE INDEX big_k ON big(k);",
    ]
    subprocess.run(["sqlite3", path], input="\n".join(script), check=True, text=True)


def timed(cmd):
    best = None
    for _ in range(RUNS):
        t = time.perf_counter()
        r = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        dt = time.perf_counter() - t
        if r.returncode != 0:
            return None
        best = dt if best is None else min(best, dt)
    return best * 1000


def main():
    global ZDEV
    work = tempfile.mkdtemp(prefix="bench-sql-")
    # A private copy, so a rebuild of the tree cannot swap the program mid-run.
    shutil.copy(ZDEV, os.path.join(work, "zdev"))
    ZDEV = os.path.join(work, "zdev")
    try:
        for rows in SIZES:
            db = os.path.join(work, "b%d.db" % rows)
            build(db, rows)
            mid = rows // 2
            ops = [
                ("scan with a filter", "SELECT id, v FROM big WHERE v > 0.9995"),
                ("point lookup by rowid", "SELECT * FROM big WHERE id = %d" % mid),
                ("point lookup by index", "SELECT * FROM big WHERE k = %d" % ((mid * 7919) % rows)),
                ("GROUP BY", "SELECT g, count(*) AS n, avg(v) AS a FROM big GROUP BY g"),
                ("two-table join", "SELECT d.title, b.id FROM big b JOIN dim d ON d.g = b.g WHERE b.v > 0.9995"),
                ("ORDER BY with LIMIT", "SELECT id, v FROM big ORDER BY v DESC LIMIT 10"),
            ]
            size_mb = os.path.getsize(db) / 1e6
            print("== %d rows, %.1f MB" % (rows, size_mb))
            for name, q in ops:
                ours = timed([ZDEV, "sql", db, q])
                theirs = timed(["sqlite3", "-json", db, q])
                if ours is None:
                    print("%-24s  ours: failed  sqlite3: %8.1f ms" % (name, theirs))
                    continue
                print("%-24s  ours: %8.1f ms  sqlite3: %8.1f ms  ratio %.2f" % (name, ours, theirs, ours / theirs))
            # One INSERT: we rebuild the image in memory, then the journaled
            # save writes only the pages that changed, in place, behind a
            # rollback journal (sqlite3 writes a page or two the same way).
            copy_a, copy_b = db + ".a", db + ".b"
            stmt = "INSERT INTO big VALUES (%d, 1, 1, 'new', 0.5)" % (rows + 1)
            ours = theirs = None
            ok = True
            for _ in range(RUNS):
                shutil.copy(db, copy_a)
                shutil.copy(db, copy_b)
                t = time.perf_counter()
                ok = subprocess.run([ZDEV, "sql", copy_a, stmt], stdout=subprocess.DEVNULL).returncode == 0 and ok
                dt = (time.perf_counter() - t) * 1000
                ours = dt if ours is None else min(ours, dt)
                t = time.perf_counter()
                subprocess.run(["sqlite3", copy_b, stmt + ";"], check=True)
                dt = (time.perf_counter() - t) * 1000
                theirs = dt if theirs is None else min(theirs, dt)
            check = subprocess.run(["sqlite3", copy_a, "PRAGMA integrity_check;"], capture_output=True,
                                   text=True).stdout.strip()
            if check != "ok":
                ok = False
            print("%-24s  ours: %8.1f ms%s  sqlite3: %8.1f ms  ratio %.2f" % (
                "one INSERT, journaled", ours, "" if ok else " (failed)", theirs, ours / theirs))
            for p in (copy_a, copy_b, db):
                os.remove(p)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
