#!/usr/bin/python3
"""The SQL layer against the sqlite3 program on the same files.

usage: bench_sql.py ZDEV [--check] [ROWS...]   (default rows: 100000 1000000)

For each table size a database is written by sqlite3 into a temporary
folder; then each operation runs as one process of `zdev sql FILE QUERY` and
one of `sqlite3 -json FILE QUERY` (open, run, print, exit), in pairs (ours,
then sqlite3, a few times), best of each. Prints milliseconds and the ratio
ours / sqlite3. Reads aim at 2x or less.

Changes (one INSERT, one UPDATE by rowid, one DELETE, an UPDATE of a tenth
of the rows, one INSERT into a table with a UNIQUE index and AUTOINCREMENT,
one UPDATE of a one-page table beside the large one, a transaction with a
savepoint rolled back to, a CREATE INDEX and an ALTER TABLE ADD COLUMN) run
on fresh copies of the file, synced to the disk before the timed change (so
the change's own sync flushes only what it wrote), one process each, with the
peak resident memory of both programs; each change edits the pages it
touches and the save writes them behind a rollback journal.

--check also runs tests/SQLite/edit_differential.py at every size (sqldiff,
integrity_check and the untouched table's pages after a change script).
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

ZDEV = sys.argv[1]
CHECK = "--check" in sys.argv[2:]
SIZES = [int(a) for a in sys.argv[2:] if a != "--check"] or [100000, 1000000]
RUNS = 3


def build(path, rows):
    script = [
        "PRAGMA page_size=4096;",
        "CREATE TABLE big(id INTEGER PRIMARY KEY, k INT, g INT, name TEXT, v REAL);",
        "CREATE TABLE dim(g INT, title TEXT);",
        "CREATE TABLE tagged(id INTEGER PRIMARY KEY AUTOINCREMENT, tag TEXT UNIQUE);",
        "BEGIN;",
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %d) "
        "INSERT INTO big SELECT i, (i * 7919) %% %d, i %% 100, 'name-' || i || '-' || hex(randomblob(24)), "
        "abs(random() %% 1000000) / 1000000.0 FROM n;" % (rows, rows),
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99) "
        "INSERT INTO dim SELECT i, 'group ' || i FROM n;",
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %d) "
        "INSERT INTO tagged(tag) SELECT 'tag-' || hex(randomblob(12)) FROM n;" % rows,
        "COMMIT;",
        "CREATE INDEX big_k ON big(k);",
    ]
    subprocess.run(["sqlite3", path], input="\n".join(script), check=True, text=True)


def timed_pair(ours_cmd, theirs_cmd):
    """Best milliseconds of each command, run in turns (ours, then theirs), so
    that load on the machine falls on both; None for a side that failed."""
    best = [None, None]
    failed = [False, False]
    for _ in range(RUNS):
        for side, cmd in enumerate((ours_cmd, theirs_cmd)):
            t = time.perf_counter()
            r = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            dt = (time.perf_counter() - t) * 1000
            if r.returncode != 0:
                failed[side] = True
            elif best[side] is None or dt < best[side]:
                best[side] = dt
    return [None if failed[i] else best[i] for i in range(2)]


def copy_synced(src, dst):
    """A copy of src whose bytes and directory entry are on the disk."""
    shutil.copy(src, dst)
    fd = os.open(dst, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)
    fd = os.open(os.path.dirname(dst) or ".", os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def measured(cmd):
    """Milliseconds, peak resident kilobytes and exit status of one run.
    The peak comes from /usr/bin/time, whose child is the program itself
    (a child forked from this Python would count Python's own pages)."""
    fd, out = tempfile.mkstemp(prefix="rss-")
    os.close(fd)
    t = time.perf_counter()
    rc = subprocess.run(["/usr/bin/time", "-q", "-f", "%M", "-o", out] + cmd, stdout=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL).returncode
    dt = (time.perf_counter() - t) * 1000
    with open(out) as f:
        kb = int(f.read().split()[-1] or 0)
    os.remove(out)
    return dt, kb, rc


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
                ours, theirs = timed_pair([ZDEV, "sql", db, q], ["sqlite3", "-json", db, q])
                if theirs is None:
                    print("%-24s  sqlite3 failed" % name)
                    continue
                if ours is None:
                    print("%-24s  ours: failed  sqlite3: %8.1f ms" % (name, theirs))
                    continue
                print("%-24s  ours: %8.1f ms  sqlite3: %8.1f ms  ratio %.2f" % (name, ours, theirs, ours / theirs))
            copy_a, copy_b = db + ".a", db + ".b"
            changes = [
                ("one INSERT", "INSERT INTO big VALUES (%d, 1, 1, 'new', 0.5)" % (rows + 1)),
                ("one UPDATE by rowid", "UPDATE big SET k = 5, v = 0.25 WHERE id = %d" % mid),
                ("one DELETE", "DELETE FROM big WHERE id = %d" % mid),
                ("UPDATE of 10% of rows", "UPDATE big SET v = 0.5 WHERE g < 10"),
                # A UNIQUE index sought for the new key, sqlite_sequence edited.
                ("INSERT, UNIQUE+AUTOINC", "INSERT INTO tagged(tag) VALUES ('tag-new')"),
                # One page of 100 rows inside the large file: the memory a
                # change needs follows the table it touches, not the file.
                ("one UPDATE, small table", "UPDATE dim SET title = 'changed' WHERE g = 7"),
                # A transaction with a savepoint rolled back to: what they
                # keep follows the pages changed after them.
                ("BEGIN..SAVEPOINT..COMMIT", ["BEGIN", "UPDATE big SET v = 0.75 WHERE id = %d" % mid, "SAVEPOINT s",
                                              "UPDATE big SET v = 0.125 WHERE id = %d" % (mid + 1),
                                              "ROLLBACK TO s", "COMMIT"]),
                # Every tenth key of the UNIQUE index replaced: each new key sought.
                ("UPDATE 10% of UNIQUE", "UPDATE tagged SET tag = id * -1 WHERE id % 10 = 0"),
                # Schema changes: only the new index's tree is built; ADD
                # COLUMN changes only the table's text.
                ("CREATE INDEX", "CREATE INDEX big_g ON big(g, v)"),
                ("ALTER ADD COLUMN", "ALTER TABLE big ADD COLUMN extra TEXT DEFAULT 'x'"),
            ]
            for name, stmt in changes:
                ours = theirs = None
                ours_kb = theirs_kb = 0
                ok = True
                for _ in range(RUNS):
                    copy_synced(db, copy_a)
                    copy_synced(db, copy_b)
                    stmts = stmt if isinstance(stmt, list) else [stmt]
                    dt, kb, rc = measured([ZDEV, "sql", copy_a] + stmts)
                    ok = ok and rc == 0
                    ours = dt if ours is None else min(ours, dt)
                    ours_kb = max(ours_kb, kb)
                    dt, kb, rc = measured(["sqlite3", copy_b, "".join(x + ";" for x in stmts)])
                    theirs = dt if theirs is None else min(theirs, dt)
                    theirs_kb = max(theirs_kb, kb)
                check = subprocess.run(["sqlite3", copy_a, "PRAGMA integrity_check;"], capture_output=True,
                                       text=True).stdout.strip()
                diff = subprocess.run(["sqldiff", copy_a, copy_b], capture_output=True, text=True).stdout.strip()
                if check != "ok" or diff:
                    ok = False
                print("%-24s  ours: %8.1f ms %6.1f MB%s  sqlite3: %8.1f ms %6.1f MB  ratio %.2f" % (
                    name, ours, ours_kb / 1024.0, "" if ok else " (failed)", theirs, theirs_kb / 1024.0,
                    ours / theirs))
            if CHECK:
                script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "SQLite",
                                      "edit_differential.py")
                subprocess.run(["/usr/bin/python3", script, ZDEV, os.path.join(work, "check%d" % rows), str(rows)])
            for p in (copy_a, copy_b, db):
                os.remove(p)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
