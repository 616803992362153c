# Another program holding BEGIN IMMEDIATE (with an uncommitted row of its
# own, 777) while `zdev sql` inserts a row (2):
#   sqlite_hold.py ZDEV WORKDIR wal|rollback short|long BUSY_MS
# short: the other program commits 0.3 s after the engine started, while
# the engine waits; long: it holds until the engine has answered, then
# commits. Prints one JSON line: the engine's answer, whether the files
# changed while the lock was held past the engine's answer, the rows after.
import json
import os
import sqlite3
import subprocess
import sys
import threading


def files(db):
    # Read by another process: closing a descriptor of the database file in
    # this one would drop every POSIX lock this process's sqlite3 holds on it.
    paths = [p for p in (db, db + '-wal') if os.path.exists(p)]
    return subprocess.run(['sha256sum'] + paths, capture_output=True, text=True).stdout


def main():
    zdev, work, mode, hold, busy = sys.argv[1:6]
    db = os.path.join(work, 'h.db')
    con = sqlite3.connect(db, isolation_level=None, timeout=0, check_same_thread=False)
    if mode == 'wal':
        con.execute('PRAGMA journal_mode=WAL')
    con.execute('CREATE TABLE t(a)')
    con.execute('INSERT INTO t VALUES (1)')
    con.execute('BEGIN IMMEDIATE')
    con.execute('INSERT INTO t VALUES (777)')
    before = files(db)
    env = dict(os.environ, ZDEV_SQLITE_BUSY_MS=busy)
    engine = subprocess.Popen([zdev, 'sql', db, 'INSERT INTO t VALUES (2)'], env=env, stdout=subprocess.PIPE,
                              text=True)
    timer = None
    if hold == 'short':
        # The engine's process is running: it meets the lock, then sees it go.
        # The commit itself may meet a lock the engine holds for a moment
        # while it looks at the log (as any other sqlite3 program's might),
        # so it waits as a program with a busy time-out does; a lock kept
        # through the engine's whole busy wait still fails the case.
        def commit():
            con.execute('PRAGMA busy_timeout = 10000')
            con.execute('COMMIT')
        timer = threading.Timer(0.3, commit)
        timer.start()
    answer = engine.communicate(timeout=60)[0].strip()
    untouched = None
    if hold == 'long':
        untouched = files(db) == before
        con.execute('COMMIT')
    else:
        timer.join()
    con.close()
    check = sqlite3.connect(db)
    rows = [r[0] for r in check.execute('SELECT a FROM t ORDER BY rowid')]
    integrity = check.execute('PRAGMA integrity_check').fetchone()[0]
    check.close()
    print(json.dumps({'answer': answer, 'untouched': untouched, 'rows': rows, 'integrity': integrity}))


main()
