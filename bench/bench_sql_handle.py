#!/usr/bin/python3
"""One-row changes on a handle that stays open: ours against Python's sqlite3.

usage: bench_sql_handle.py BENCH_SQLITE_HANDLE [-n N] [-f F] [--cache DIR] [SIZE...]
       (BENCH_SQLITE_HANDLE: build/release/bench/bench_sqlite_handle, built
       with -DZULVAR_BUILD_BENCH=ON; default sizes 100000 1000000; N = 200
       timed changes of each kind, F = 10 changes on fresh handles)

The file is the one bench_sql.py builds (same sizes, `2g` included, same
--cache DIR or BENCH_SQL_CACHE folder). Each side gets its own copy, synced
to the disk. Ours is bench_sqlite_handle: one `ZSQLite` handle per phase,
each statement run with `ZSQLiteSQL::Execute` and saved with `SaveTo`, as
the application's bridge runs and saves a statement. Theirs is one
/usr/bin/python3 `sqlite3` connection per phase, each statement executed and
committed. The statements are the same, written to one file both read.

For each of INSERT, UPDATE by rowid and DELETE by rowid, one phase opens a
handle, times its first change (our engine checks the whole file's page use
once per handle before its first change: that cost lands here), then N more
changes, each on another row, and prints their median. A last phase per kind
opens a new handle for each of F changes (open, change, save, close: what a
fresh process or a handle that is not kept pays), median. Peak resident
memory is each whole process's, over all its phases. At the end sqldiff and
integrity_check compare the two copies.
"""
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

KINDS = ("INSERT", "UPDATE", "DELETE")


def theirs(path, stmts_path):
    """The sqlite3 side, run in its own process: the same output as ours."""
    phases = []
    with open(stmts_path) as f:
        for line in f:
            phase, sql = line.rstrip("\n").split("\t", 1)
            if not phases or phases[-1][0] != phase:
                phases.append((phase, []))
            phases[-1][1].append(sql)

    def change(conn, sql):
        if conn.execute(sql).rowcount != 1:
            sys.exit("statement changed no row: " + sql)
        conn.commit()

    for phase, sqls in phases:
        times = []
        open_ms = 0.0
        if phase.startswith("fresh"):
            for sql in sqls:
                t = time.perf_counter()
                conn = sqlite3.connect(path)
                change(conn, sql)
                conn.close()
                times.append((time.perf_counter() - t) * 1000)
        else:
            t = time.perf_counter()
            conn = sqlite3.connect(path)
            open_ms = (time.perf_counter() - t) * 1000
            for sql in sqls:
                t = time.perf_counter()
                change(conn, sql)
                times.append((time.perf_counter() - t) * 1000)
            conn.close()
        print(phase, "%.3f" % open_ms, " ".join("%.3f" % x for x in times), flush=True)


def statements(rows, n, fresh):
    """(phase, sql) lines: each change touches another row."""
    lines = []
    next_id = [rows + 1]
    # Rowids spread over the table (4999 is prime and divides no row count
    # used here, so they never repeat), so the changes land on other pages.
    seq = {"UPDATE": 0, "DELETE": 0}

    def spread(kind):
        t = seq[kind]
        seq[kind] += 1
        return 1 + (t * 4999 + (17 if kind == "UPDATE" else 2503)) % rows

    def sql(kind):
        if kind == "INSERT":
            next_id[0] += 1
            return "INSERT INTO big VALUES (%d, 1, 1, 'new', 0.5)" % (next_id[0] - 1)
        if kind == "UPDATE":
            return "UPDATE big SET k = 5, v = 0.25 WHERE id = %d" % spread(kind)
        return "DELETE FROM big WHERE id = %d" % spread(kind)

    for kind in KINDS:
        lines += [("kept-" + kind, sql(kind)) for _ in range(n + 1)]
    for kind in KINDS:
        lines += [("fresh-" + kind, sql(kind)) for _ in range(fresh)]
    return lines


def run_side(cmd):
    """{phase: (open_ms, [ms...])} and the peak resident kilobytes."""
    fd, out = tempfile.mkstemp(prefix="rss-")
    os.close(fd)
    r = subprocess.run(["/usr/bin/time", "-q", "-f", "%M", "-o", out] + cmd, stdout=subprocess.PIPE, text=True)
    with open(out) as f:
        kb = int(f.read().split()[-1] or 0)
    os.remove(out)
    if r.returncode != 0:
        return None, kb
    result = {}
    for line in r.stdout.splitlines():
        parts = line.split()
        result[parts[0]] = (float(parts[1]), [float(x) for x in parts[2:]])
    return result, kb


def median(xs):
    s = sorted(xs)
    m = len(s) // 2
    return s[m] if len(s) % 2 else (s[m - 1] + s[m]) / 2


def main(argv):
    if len(argv) >= 3 and argv[0] == "--theirs":
        theirs(argv[1], argv[2])
        return
    if not argv:
        sys.exit(__doc__)
    bench = os.path.abspath(argv[0])
    n, fresh, rest = 200, 10, []
    i = 1
    while i < len(argv):
        if argv[i] in ("-n", "-f") and i + 1 < len(argv):
            if argv[i] == "-n":
                n = int(argv[i + 1])
            else:
                fresh = int(argv[i + 1])
            i += 2
            continue
        rest.append(argv[i])
        i += 1
    # bench_sql.py builds and caches the files; it reads its arguments when
    # imported (its first one, the zdev program, is not used here).
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, here)
    sys.argv = [os.path.join(here, "bench_sql.py"), bench] + rest
    import bench_sql

    work = tempfile.mkdtemp(prefix="bench-sql-handle-")
    try:
        # A private copy, so a rebuild of the tree cannot swap the program mid-run.
        shutil.copy(bench, os.path.join(work, "bench"))
        bench = os.path.join(work, "bench")
        for rows, gb in bench_sql.SIZES:
            db = bench_sql.cached_file(work, rows)
            stmts = os.path.join(work, "statements.txt")
            with open(stmts, "w") as f:
                for phase, sql in statements(rows, n, fresh):
                    f.write("%s\t%s\n" % (phase, sql))
            copy_a, copy_b = os.path.join(work, "a.db"), os.path.join(work, "b.db")
            print("== %d rows, %.1f MB; %d changes of each kind on a kept handle, %d on fresh handles" % (
                rows, os.path.getsize(db) / 1e6, n, fresh))
            bench_sql.copy_synced(db, copy_a)
            ours, ours_kb = run_side([bench, copy_a, stmts])
            bench_sql.copy_synced(db, copy_b)
            their, their_kb = run_side(["/usr/bin/python3", os.path.abspath(__file__), "--theirs", copy_b, stmts])
            if ours is None or their is None:
                print("failed: %s" % ("ours" if ours is None else "sqlite3"))
            else:
                print("%-8s %-22s %10s %10s %7s" % ("change", "", "ours ms", "sqlite3 ms", "ratio"))
                for kind in KINDS:
                    (o_open, o_t), (t_open, t_t) = ours["kept-" + kind], their["kept-" + kind]
                    o_fr, t_fr = median(ours["fresh-" + kind][1]), median(their["fresh-" + kind][1])
                    rows_out = [
                        ("open", o_open, t_open),
                        ("first change", o_t[0], t_t[0]),
                        ("median of next %d" % (len(o_t) - 1), median(o_t[1:]), median(t_t[1:])),
                        ("max of next %d" % (len(o_t) - 1), max(o_t[1:]), max(t_t[1:])),
                        ("fresh handle, median", o_fr, t_fr),
                    ]
                    for name, o, t in rows_out:
                        print("%-8s %-22s %10.3f %10.3f %7.2f" % (kind, name, o, t, o / t if t else 0))
                print("peak memory: ours %.1f MB, sqlite3 (python3 process) %.1f MB" % (ours_kb / 1024.0,
                                                                                       their_kb / 1024.0))
                check = subprocess.run(["sqlite3", copy_a, "PRAGMA integrity_check;"], capture_output=True,
                                       text=True).stdout.strip()
                diff = subprocess.run(["sqldiff", copy_a, copy_b], capture_output=True, text=True).stdout.strip()
                print("copies: integrity_check %s, sqldiff %s" % (check, "empty" if not diff else "DIFFERS"))
            for p in (copy_a, copy_b):
                os.remove(p)
            if bench_sql.CACHE is None:
                os.remove(db)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main(sys.argv[1:])
