# Another program and the engine writing one SQLite file at the same time:
# another program commits rows in a loop while `zdev sql` (one process per
# statement) and the bridge (`zdev bridge`, one request per statement) insert
# theirs, and an idle sqlite3 connection keeps the file open throughout.
# Every commit any side reported must be in the file afterwards, and
# sqlite3's integrity_check must pass.
#   sqlite_share.py ZDEV WORKDIR wal|rollback keep|shell
# keep: Python's sqlite3 module, one connection kept; shell: the sqlite3
# shell, one process (one connection) per commit, closed after it (in WAL
# mode the last connection to close checkpoints the log into the file).
# Prints "ok" and the counts, or what went wrong.
import json
import os
import sqlite3
import subprocess
import sys
import threading
import time

ENGINE_ROWS = 20    # per engine side
MIN_PY_ROWS = 60    # the other writer runs at least this long, and on until the engine sides end
# A steady writer leaves the locks free now and then, as an application
# does; a writer that never lets go starves sqlite3's own waiters too.
PACE_S = 0.002


def main():
    zdev, work, mode, style = sys.argv[1:5]
    db = os.path.join(work, 's.db')
    con = sqlite3.connect(db, isolation_level=None)
    if mode == 'wal':
        con.execute('PRAGMA journal_mode=WAL')
    con.execute('CREATE TABLE t(id INTEGER PRIMARY KEY, who TEXT, n INTEGER)')
    con.close()
    env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(work, 'config'), XDG_DATA_HOME=os.path.join(work, 'data'))

    # An idle reader. In WAL mode it even keeps a read transaction open (its
    # snapshot pinned by a read mark) and must still block no one's writes.
    idle = sqlite3.connect(db, isolation_level=None)
    if mode == 'wal':
        idle.execute('BEGIN')
    idle.execute('SELECT count(*) FROM t').fetchall()

    engines_done = threading.Event()
    py = {'rows': 0, 'error': None}

    def writer():
        c = None
        try:
            while py['rows'] < MIN_PY_ROWS or not engines_done.is_set():
                sql = "INSERT INTO t(who, n) VALUES ('py', %d)" % py['rows']
                if style == 'shell':
                    r = subprocess.run(['sqlite3', '-cmd', '.timeout 20000', db, sql], capture_output=True,
                                       text=True, timeout=60)
                    if r.returncode != 0:
                        raise RuntimeError(r.stderr.strip())
                else:
                    if c is None:
                        c = sqlite3.connect(db, isolation_level=None, timeout=20)
                    c.execute(sql)
                    time.sleep(PACE_S)
                py['rows'] += 1
        except Exception as e:  # a refused commit of the other program is a failure too
            py['error'] = repr(e)
        if c is not None:
            c.close()

    sql_ok, sql_failed = [], []

    def zdev_sql():
        for i in range(ENGINE_ROWS):
            r = subprocess.run([zdev, 'sql', db, "INSERT INTO t(who, n) VALUES ('sql', %d)" % i], env=env,
                               capture_output=True, text=True, timeout=60)
            if r.stdout.strip() == '{"changes":1}':
                sql_ok.append(i)
            else:
                sql_failed.append(r.stdout.strip() + r.stderr.strip())

    bridge_ok, bridge_failed = [], []

    def bridge():
        lines = []
        for i in range(ENGINE_ROWS):
            req = {'t': 'req', 'id': i + 1, 'm': 'db.execute',
                   'a': {'typeKey': 'sqlite', 'target': db,
                         'statement': "INSERT INTO t(who, n) VALUES ('bridge', %d)" % i}}
            lines.append(json.dumps(req))
        r = subprocess.run([zdev, 'bridge', '--sequential'], input='\n'.join(lines) + '\n', env=env,
                           capture_output=True, text=True, timeout=120)
        for line in r.stdout.splitlines():
            try:
                answer = json.loads(line)
            except ValueError:
                continue
            if answer.get('t') != 'res':
                continue
            result = answer.get('r')
            if isinstance(result, dict) and result.get('ok') is True:
                bridge_ok.append(answer['id'] - 1)
            else:
                bridge_failed.append(line)

    threads = [threading.Thread(target=f) for f in (writer, zdev_sql, bridge)]
    for t in threads:
        t.start()
    threads[1].join()
    threads[2].join()
    engines_done.set()
    threads[0].join()
    if mode == 'wal':
        # Its snapshot stayed what it was when its transaction began.
        if idle.execute('SELECT count(*) FROM t').fetchone()[0] != 0:
            print('the idle reader saw rows committed after its snapshot')
            sys.exit(1)
        idle.execute('COMMIT')
    idle.close()

    problems = []
    if py['error']:
        problems.append('python writer: ' + py['error'])
    check = sqlite3.connect(db)
    found = {}
    for who, n in check.execute('SELECT who, n FROM t'):
        found.setdefault(who, []).append(n)
    integrity = check.execute('PRAGMA integrity_check').fetchone()[0]
    check.close()
    if sorted(found.get('py', [])) != list(range(py['rows'])):
        problems.append('python rows: %d committed, %d in the file' % (py['rows'], len(found.get('py', []))))
    for who, ok in (('sql', sql_ok), ('bridge', bridge_ok)):
        if sorted(found.get(who, [])) != sorted(ok):
            problems.append('%s rows: %d answered ok, %d in the file' % (who, len(ok), len(found.get(who, []))))
    # The engine waits for locks as sqlite3 does: every one of its writes
    # goes through beside a writer that commits and lets go.
    if sql_failed or bridge_failed:
        problems.append('engine writes refused: %s %s' % (sql_failed[:3], bridge_failed[:3]))
    if integrity != 'ok':
        problems.append('integrity_check: ' + integrity)
    if problems:
        print('\n'.join(problems))
        sys.exit(1)
    print('ok py=%d sql=%d bridge=%d' % (py['rows'], len(sql_ok), len(bridge_ok)))


main()
