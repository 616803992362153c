# Another program using a database while the engine saves: holds sqlite3's
# locks the way a real application does, says "ready" once it holds them,
# waits until the file named by the third argument exists, then commits
# its own row (value 777) and says "done".
#   immediate DB GO  BEGIN IMMEDIATE (RESERVED), insert, wait, commit
#   exclusive DB GO  BEGIN EXCLUSIVE (no reader gets in), insert, wait, commit
#   reader DB GO     BEGIN; SELECT (SHARED held for the whole transaction)
#   share DB GO      the same, its COMMIT after the wait all it does
#   wal DB GO        a WAL connection kept open; commits after the wait
import os
import sqlite3
import sys
import time


def wait_for(path):
    # Polls a file the test creates; bounded so a broken test cannot hang.
    for _ in range(6000):
        if os.path.exists(path):
            return
        time.sleep(0.005)
    sys.exit('no go file')


def main():
    mode, db, go = sys.argv[1], sys.argv[2], sys.argv[3]
    con = sqlite3.connect(db, isolation_level=None, timeout=0)
    if mode in ('immediate', 'exclusive'):
        con.execute('BEGIN ' + mode.upper())
        con.execute('INSERT INTO t VALUES (777)')
    elif mode in ('reader', 'share'):
        con.execute('BEGIN')
        con.execute('SELECT count(*) FROM t').fetchall()
    elif mode == 'wal':
        con.execute('PRAGMA journal_mode=WAL').fetchall()
        con.execute('INSERT INTO t VALUES (776)')
    print('ready', flush=True)
    wait_for(go)
    if mode in ('immediate', 'exclusive'):
        con.execute('COMMIT')
    elif mode == 'reader':
        con.execute('COMMIT')
        con.execute('INSERT INTO t VALUES (777)')
    elif mode == 'share':
        con.execute('COMMIT')
    else:
        con.execute('INSERT INTO t VALUES (777)')
    print('done', flush=True)
    con.close()


main()
