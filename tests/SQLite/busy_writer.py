# Another program committing to a database all the time, one row per
# commit, as an application beside the workbench does; and reads through
# `zdev sql` beside it.
#   writer MODE DB GO   makes DB (a table t of 20,000 rows, MODE "rollback"
#                       or "wal"), says "ready N" with the rows then, commits
#                       one row every few milliseconds until the file GO
#                       exists (at most 60 s), then says "done N"
#   zdev MODE DB ZDEV READS
#                       the same writer in a thread, and READS runs of
#                       `ZDEV sql DB "SELECT count(*) AS n FROM t"` beside
#                       it: each must answer a count the writer had at some
#                       moment, never less than the one before; prints "ok"
#                       or what went wrong (exit status 1)
# Every commit adds one row, so the writer's counts are the integers from
# the first to the last.
import json
import os
import sqlite3
import subprocess
import sys
import threading
import time

ROWS = 20000
# Commits the writer makes while the reads run, at the least.
MIN_COMMITS = 10


def make(mode, db):
    for suffix in ('', '-wal', '-shm', '-journal'):
        if os.path.exists(db + suffix):
            os.remove(db + suffix)
    con = sqlite3.connect(db, isolation_level=None, timeout=10, check_same_thread=False)
    con.execute('PRAGMA journal_mode=%s' % ('WAL' if mode == 'wal' else 'DELETE')).fetchall()
    con.execute('CREATE TABLE t(a INTEGER PRIMARY KEY, b)')
    con.execute('BEGIN')
    con.execute('WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < %d) '
                'INSERT INTO t SELECT x, randomblob(100) FROM c' % ROWS)
    con.execute('COMMIT')
    return con


def write(con, stop, counts):
    n = con.execute('SELECT count(*) FROM t').fetchone()[0]
    counts.append(n)
    deadline = time.monotonic() + 60
    while not stop() and time.monotonic() < deadline:
        con.execute('INSERT INTO t(b) VALUES (randomblob(100))')
        n += 1
        counts.append(n)
        # The pace of the application under test (a commit every few ms),
        # not a wait for anything: the readers wait on their own answers.
        time.sleep(0.003)


def main():
    what, mode, db = sys.argv[1], sys.argv[2], sys.argv[3]
    con = make(mode, db)
    if what == 'writer':
        go = sys.argv[4]
        print('ready %d' % ROWS, flush=True)
        counts = []
        write(con, lambda: os.path.exists(go), counts)
        print('done %d' % counts[-1], flush=True)
        return 0
    zdev, reads = sys.argv[4], int(sys.argv[5])
    counts = []
    done = threading.Event()
    writer = threading.Thread(target=write, args=(con, done.is_set, counts))
    writer.start()
    seen = []
    failure = None
    # Reads go on past READS until the writer has committed enough times for
    # the reads to have met its commits: on a fast machine READS runs of
    # zdev may end before the writer's few first commits.
    read_until = time.monotonic() + 60
    try:
        while len(seen) < reads or (len(counts) < MIN_COMMITS and time.monotonic() < read_until):
            run = subprocess.run([zdev, 'sql', db, 'SELECT count(*) AS n FROM t'], capture_output=True,
                                 text=True, timeout=60)
            line = run.stdout.strip()
            try:
                n = json.loads(line)[0]['n']
            except (ValueError, KeyError, IndexError, TypeError):
                failure = 'read %d failed: %r %r' % (len(seen) + 1, line, run.stderr)
                break
            if seen and n < seen[-1]:
                failure = 'count went back from %d to %d' % (seen[-1], n)
                break
            seen.append(n)
    finally:
        done.set()
        writer.join()
    if failure is None and (not seen or seen[0] < ROWS or seen[-1] > counts[-1]):
        failure = 'counts %r outside the writer\'s %d..%d' % (seen[:3] + seen[-3:], ROWS, counts[-1])
    if failure is None and len(counts) < MIN_COMMITS:
        failure = 'the writer committed only %d times' % len(counts)
    ok = subprocess.run(['sqlite3', db, 'PRAGMA integrity_check'], capture_output=True, text=True).stdout.strip()
    if failure is None and ok != 'ok':
        failure = 'integrity_check: ' + ok
    print(failure or 'ok')
    return 1 if failure else 0


if __name__ == '__main__':
    sys.exit(main())
