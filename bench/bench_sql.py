#!/usr/bin/python3
"""The SQL layer against the sqlite3 program on the same files.

usage: bench_sql.py ZDEV [--check] [--rss] [--long] [--cache DIR] [SIZE...]
       (default sizes: 100000 1000000)

A SIZE is a row count, or a file size in gigabytes such as `2g` (about
176 bytes a row, the same schema: 2g is 11.4 million rows).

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

--rss also measures each read's peak resident memory (one more run of each
side); sizes given in gigabytes always do.

--cache DIR (or BENCH_SQL_CACHE=DIR) keeps the files sqlite3 writes there,
named by their row count, and uses them again (a 2g file takes minutes to
write); without it they go to a temporary folder and are removed.

At sizes given in gigabytes, copying the file for every run would cost more
than the runs, so the one-row changes run in turns on one copy per side
(synced to the disk before each timed change; each turn changes other
rows), best of the turns, then sqldiff and integrity_check once (a failed
change is marked on its line, the copies' agreement has a line of its own).
The long changes (10% UPDATE, CREATE INDEX, ...) run there only with
--long, once each, on the same copies. The reads there include a count(*).
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

BYTES_PER_ROW = 176  # the file sqlite3 writes here, all tables and indexes


def parse_args(argv):
    flags = {"--check": False, "--rss": False, "--long": False}
    cache = os.environ.get("BENCH_SQL_CACHE") or None
    sizes = []
    i = 0
    while i < len(argv):
        a = argv[i]
        if a in flags:
            flags[a] = True
        elif a == "--cache" and i + 1 < len(argv):
            i += 1
            cache = argv[i]
        elif a[-1:] in ("g", "G"):
            # (rows, gigabytes): a file of about that size.
            gb = float(a[:-1])
            sizes.append((int(gb * 1e9 / BYTES_PER_ROW) // 1000 * 1000, gb))
        else:
            sizes.append((int(a), None))
        i += 1
    return flags, cache, sizes or [(100000, None), (1000000, None)]


ZDEV = sys.argv[1]
FLAGS, CACHE, SIZES = parse_args(sys.argv[2:])
CHECK = FLAGS["--check"]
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


def fsync_file(path):
    fd = os.open(path, os.O_RDONLY)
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


def cached_file(work, rows):
    """The database of `rows` rows: from the cache folder when one is given
    (written there first when missing), else written into `work`."""
    if CACHE is None:
        db = os.path.join(work, "b%d.db" % rows)
        build(db, rows)
        return db
    os.makedirs(CACHE, exist_ok=True)
    db = os.path.join(CACHE, "bench-sql-%d.db" % rows)
    if not os.path.exists(db):
        part = db + ".part"
        for p in (part, part + "-journal"):
            if os.path.exists(p):
                os.remove(p)
        build(part, rows)
        os.rename(part, db)
    return db


def peak_pair(ours_cmd, theirs_cmd):
    """Peak resident kilobytes of one more run of each side."""
    return measured(ours_cmd)[1], measured(theirs_cmd)[1]


def run_changes_in_turns(db, rows, changes):
    """The large files' changes: turns of one-row changes on one copy per
    side, each synced before its timed change, best of the turns; then
    each long change once. Prints as the per-copy runs do."""
    copy_a, copy_b = db + ".a", db + ".b"
    copy_synced(db, copy_a)
    copy_synced(db, copy_b)
    results = []
    for name, make in changes:
        ours = theirs = None
        ours_kb = theirs_kb = 0
        ok = True
        for turn in range(make(None) if callable(make) else 1):
            stmt = make(turn) if callable(make) else make
            stmts = stmt if isinstance(stmt, list) else [stmt]
            fsync_file(copy_a)
            dt, kb, rc = measured([ZDEV, "sql", copy_a] + stmts)
            ok = ok and rc == 0
            ours = dt if ours is None else min(ours, dt)
            ours_kb = max(ours_kb, kb)
            fsync_file(copy_b)
            dt, kb, rc = measured(["sqlite3", copy_b, "".join(x + ";" for x in stmts)])
            theirs = dt if theirs is None else min(theirs, dt)
            theirs_kb = max(theirs_kb, kb)
        results.append((name, ours, ours_kb, ok, theirs, theirs_kb))
    check = subprocess.run(["sqlite3", copy_a, "PRAGMA integrity_check;"], capture_output=True,
                           text=True).stdout.strip()
    diff = subprocess.run(["sqldiff", copy_a, copy_b], capture_output=True, text=True).stdout.strip()
    # A change that failed is marked on its line; whether the copies agree
    # at the end is one finding for all of them.
    for name, ours, ours_kb, ok, theirs, theirs_kb in results:
        print("%-24s  ours: %8.1f ms %6.1f MB%s  sqlite3: %8.1f ms %6.1f MB  ratio %.2f" % (
            name, ours, ours_kb / 1024.0, "" if ok else " (failed)", theirs, theirs_kb / 1024.0,
            ours / theirs))
    print("after the changes: integrity_check %s, sqldiff %s" % (
        "ok" if check == "ok" else repr(check[:80]), "empty" if not diff else "%d bytes" % len(diff)))
    for p in (copy_a, copy_b):
        os.remove(p)


def large_changes(rows, mid):
    """One-row changes in turns (each turn its own rows), then the long
    ones with --long."""
    def turns(f):
        return lambda t: RUNS if t is None else f(t)
    changes = [
        ("one INSERT", turns(lambda t: "INSERT INTO big VALUES (%d, 1, 1, 'new', 0.5)" % (rows + 1 + t))),
        ("one UPDATE by rowid", turns(lambda t: "UPDATE big SET k = 5, v = 0.25 WHERE id = %d" % (mid + t))),
        ("one DELETE", turns(lambda t: "DELETE FROM big WHERE id = %d" % (mid + 100 + t))),
        ("INSERT, UNIQUE+AUTOINC", turns(lambda t: "INSERT INTO tagged(tag) VALUES ('tag-new-%d')" % t)),
        ("one UPDATE, small table", turns(lambda t: "UPDATE dim SET title = 'changed %d' WHERE g = 7" % t)),
        ("BEGIN..SAVEPOINT..COMMIT", turns(lambda t: [
            "BEGIN", "UPDATE big SET v = 0.75 WHERE id = %d" % (mid + 200 + t), "SAVEPOINT s",
            "UPDATE big SET v = 0.125 WHERE id = %d" % (mid + 300 + t), "ROLLBACK TO s", "COMMIT"])),
    ]
    if FLAGS["--long"]:
        changes += [
            ("UPDATE of 10% of rows", "UPDATE big SET v = 0.5 WHERE g < 10"),
            ("UPDATE 10% of UNIQUE", "UPDATE tagged SET tag = id * -1 WHERE id % 10 = 0"),
            ("CREATE INDEX", "CREATE INDEX big_g ON big(g, v)"),
            ("ALTER ADD COLUMN", "ALTER TABLE big ADD COLUMN extra TEXT DEFAULT 'x'"),
        ]
    return changes


def main():
    global ZDEV
    work = tempfile.mkdtemp(prefix="bench-sql-")
    # A private copy, so a rebuild of the tree cannot swap the program mid-run.
    shutil.copy(ZDEV, os.path.join(work, "zdev"))
    ZDEV = os.path.join(work, "zdev")
    try:
        for rows, gb in SIZES:
            large = gb is not None
            db = cached_file(work, rows)
            mid = rows // 2
            ops = [
                ("scan with a filter", "SELECT id, v FROM big WHERE v > 0.9995"),
                ("point lookup by rowid", "SELECT * FROM big WHERE id = %d" % mid),
                ("point lookup by index", "SELECT * FROM big WHERE k = %d" % ((mid * 7919) % rows)),
                ("GROUP BY", "SELECT g, count(*) AS n, avg(v) AS a FROM big GROUP BY g"),
                ("two-table join", "SELECT d.title, b.id FROM big b JOIN dim d ON d.g = b.g WHERE b.v > 0.9995"),
                ("ORDER BY with LIMIT", "SELECT id, v FROM big ORDER BY v DESC LIMIT 10"),
                # A running top list of 30,100 whole rows: past the sort
                # bound in bytes, its rows go to the sorter.
                ("ORDER BY, LIMIT and OFFSET", "SELECT * FROM big ORDER BY k LIMIT 100 OFFSET 30000"),
                # Every row sorted (the OFFSET keeps the printing out of the
                # timing): through the bounded sorter, so memory stays near
                # its bound whatever the table's size.
                ("ORDER BY, all rows", "SELECT id, name FROM big ORDER BY name LIMIT 1 OFFSET %d" % (rows - 10)),
                ("DISTINCT, all rows", "SELECT DISTINCT name FROM big LIMIT 1 OFFSET %d" % (rows - 10)),
                ("GROUP BY, a group a row", "SELECT k, count(*) FROM big GROUP BY k HAVING count(*) > 1"),
            ]
            if large:
                ops.insert(1, ("count", "SELECT count(*) FROM big"))
            rss = large or FLAGS["--rss"]
            size_mb = os.path.getsize(db) / 1e6
            print("== %d rows, %.1f MB" % (rows, size_mb))
            for name, q in ops:
                ours_cmd, theirs_cmd = [ZDEV, "sql", db, q], ["sqlite3", "-json", db, q]
                ours, theirs = timed_pair(ours_cmd, theirs_cmd)
                if theirs is None:
                    print("%-24s  sqlite3 failed" % name)
                    continue
                if ours is None:
                    print("%-24s  ours: failed  sqlite3: %8.1f ms" % (name, theirs))
                    continue
                peak = ""
                if rss:
                    ours_kb, theirs_kb = peak_pair(ours_cmd, theirs_cmd)
                    peak = "  peak: ours %6.1f MB  sqlite3 %6.1f MB" % (ours_kb / 1024.0, theirs_kb / 1024.0)
                print("%-24s  ours: %8.1f ms  sqlite3: %8.1f ms  ratio %.2f%s" % (name, ours, theirs, ours / theirs,
                                                                                    peak))
            if large:
                run_changes_in_turns(db, rows, large_changes(rows, mid))
                if CHECK:
                    print("(--check: edit_differential.py is not run at sizes given in gigabytes)")
                if CACHE is None:
                    os.remove(db)
                continue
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
            for p in (copy_a, copy_b) + ((db,) if CACHE is None else ()):
                os.remove(p)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
