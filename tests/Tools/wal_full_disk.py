# A COMMIT of a WAL database refused on a full disk, through `zdev bridge
# --sequential`, must not be found committed by any later open; one
# reported committed must be found.
#   wal_full_disk.py ZDEV WORKDIR
# Run as root in a mount namespace of its own (unshare --mount): it mounts a
# 3 MB tmpfs under WORKDIR, which goes with the namespace.
#
# For each way of ending the transaction (COMMIT, RELEASE of the savepoint
# that opened it, the bridge's `commit` action) and each free-space size of
# a sweep across the window where the log fits and the index (-shm) does
# not: BEGIN; UPDATE every row; INSERT a 150 KB row; end it. A refusal is
# answered, the bridge is killed (SIGKILL) at once, and the file, opened by
# sqlite3, must hold the rows as they were. Then, at a size where the end
# was refused, the same again without the kill: the filler goes, the end is
# asked again, and sqlite3 must find the transaction once.
# Prints "ok <refusals by reason>" or the problems; exit 1 on problems.
import json
import os
import shutil
import signal
import sqlite3
import subprocess
import sys

ROWS = 300
BIG = 150 * 1024
BASE_SUM = ROWS * (ROWS + 1) // 2

ENDS = {
    # name: (opening request, closing request); (action, statement)
    'COMMIT': (('execute', 'BEGIN'), ('execute', 'COMMIT')),
    'RELEASE': (('execute', 'SAVEPOINT sp'), ('execute', 'RELEASE sp')),
    'action': (('begin', ''), ('commit', '')),
}


def make_base(path):
    con = sqlite3.connect(path, isolation_level=None)
    con.execute('PRAGMA journal_mode=WAL')
    con.execute('CREATE TABLE t(id INTEGER PRIMARY KEY, v INTEGER, pad TEXT)')
    con.execute('BEGIN')
    con.executemany('INSERT INTO t VALUES (?, ?, ?)', ((i, i, 'p' * 100) for i in range(1, ROWS + 1)))
    con.execute('COMMIT')
    con.close()


def rows(path):
    con = sqlite3.connect(path)
    got = con.execute('SELECT count(*), sum(v) FROM t').fetchone()
    integrity = con.execute('PRAGMA integrity_check').fetchone()[0]
    con.close()
    return got[0], got[1], integrity


class Bridge:
    def __init__(self, zdev, env):
        self.p = subprocess.Popen([zdev, 'bridge', '--sequential'], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  env=env, text=True)
        self.next_id = 1

    def ask(self, db, action, statement):
        req = {'t': 'req', 'id': self.next_id, 'm': 'db.execute',
               'a': {'typeKey': 'sqlite', 'target': db, 'action': action, 'statement': statement}}
        self.next_id += 1
        self.p.stdin.write(json.dumps(req) + '\n')
        self.p.stdin.flush()
        line = self.p.stdout.readline()
        if not line:
            raise RuntimeError('the bridge ended without an answer')
        r = json.loads(line).get('r')
        return isinstance(r, dict) and r.get('ok') is True, json.dumps(r, ensure_ascii=False)

    def kill(self):
        self.p.kill()
        self.p.wait()

    def finish(self):
        self.p.stdin.close()
        self.p.wait(timeout=60)


def fill_to(disk, filler, free_bytes):
    if os.path.exists(filler):
        os.remove(filler)
    st = os.statvfs(disk)
    have = st.f_bavail * st.f_frsize
    with open(filler, 'wb') as f:
        f.write(b'\0' * max(0, have - free_bytes))


def run(zdev, env, disk, base, end, free_kb, retry):
    db = os.path.join(disk, 'w.db')
    for suffix in ('', '-wal', '-shm'):
        if os.path.exists(db + suffix):
            os.remove(db + suffix)
    shutil.copy(base, db)
    filler = os.path.join(disk, 'filler')
    fill_to(disk, filler, free_kb * 1024)
    opening, closing = ENDS[end]
    b = Bridge(zdev, env)
    steps = [opening, ('execute', 'UPDATE t SET v = v + 1'),
             ('execute', "INSERT INTO t VALUES (%d, 0, '%s')" % (ROWS + 1, 'b' * BIG))]
    for action, statement in steps:
        ok, answer = b.ask(db, action, statement)
        if not ok:
            b.kill()
            return 'setup', '%s %d KB: %s failed: %s' % (end, free_kb, statement or action, answer[:300])
    ok, answer = b.ask(db, *closing)
    outcome = 'committed' if ok else answer
    if not ok and 'still open' in answer and retry:
        os.remove(filler)
        ok, again = b.ask(db, *closing)
        b.finish()
        if not ok:
            return outcome, '%s %d KB: the retry after freeing space failed: %s' % (end, free_kb, again[:300])
        want = (ROWS + 1, BASE_SUM + ROWS, 'ok')
    elif not ok:
        # The answer is out: now the crash.
        b.kill()
        os.remove(filler)
        want = (ROWS, BASE_SUM, 'ok')
    else:
        b.kill()
        os.remove(filler)
        want = (ROWS + 1, BASE_SUM + ROWS, 'ok')
    got = rows(db)
    if got != want:
        return outcome, '%s %d KB (%s): sqlite3 finds %r, wanted %r' % (end, free_kb, outcome[:160], got, want)
    return outcome, None


def reason(answer):
    if answer == 'committed':
        return answer
    for key in ('(-shm)', 'write-ahead log could not be written', 'still open'):
        if key in answer:
            return key
    return 'other'


def main():
    zdev, work = sys.argv[1], sys.argv[2]
    disk = os.path.join(work, 'disk')
    os.makedirs(disk)
    subprocess.run(['mount', '-t', 'tmpfs', '-o', 'size=3m', 'tmpfs', disk], check=True)
    env = dict(os.environ)
    env['XDG_CONFIG_HOME'] = os.path.join(work, 'config')
    env['XDG_DATA_HOME'] = os.path.join(work, 'data')
    base = os.path.join(work, 'base.db')
    make_base(base)
    problems, seen = [], {}
    for end in ENDS:
        refused_at = None
        for free_kb in range(188, 260, 4):
            outcome, problem = run(zdev, env, disk, base, end, free_kb, False)
            if problem:
                problems.append(problem)
            r = reason(outcome)
            seen[r] = seen.get(r, 0) + 1
            if r == '(-shm)' and refused_at is None:
                refused_at = free_kb
        if refused_at is None:
            problems.append('%s: no size refused the commit for the index (-shm)' % end)
            continue
        _, problem = run(zdev, env, disk, base, end, refused_at, True)
        if problem:
            problems.append(problem)
    subprocess.run(['umount', disk])
    if problems:
        print('\n'.join(problems))
        sys.exit(1)
    print('ok ' + json.dumps(seen, sort_keys=True))


main()
