# Kills a large save of the SQLite engine at random moments and checks what
# is left: sqlite3 and the engine (whichever opens the file first rolls a
# hot journal back) must both see exactly the old or the new rows, and
# sqlite3's integrity_check must pass.
#   crash_save.py TEST_BINARY WORKDIR rollback|wal|walckpt KILLS
# walckpt: a WAL file whose log already holds about 1000 frames, so the
# engine's commit is followed by its checkpoint into the database file.
# The save itself runs in the test binary's StorageJournalCrashChild.Save
# (it adds 1 to every row's v, so every page changes); the kill follows its
# "saving" line after a random delay of up to the time an unkilled save
# takes.
import os
import random
import shutil
import sqlite3
import subprocess
import sys
import time

ROWS = 15000


def make_base(path, mode):
    for suffix in ('', '-wal', '-shm', '-journal'):
        if os.path.exists(path + suffix):
            os.remove(path + suffix)
    con = sqlite3.connect(path, isolation_level=None)
    wal = mode in ('wal', 'walckpt')
    if wal:
        con.execute('PRAGMA journal_mode=WAL')
    con.execute('CREATE TABLE t(id INTEGER PRIMARY KEY, v INTEGER, pad TEXT)')
    con.execute('BEGIN')
    con.executemany('INSERT INTO t VALUES (?, ?, ?)', ((i, i, 'x' * 120) for i in range(1, ROWS + 1)))
    con.execute('COMMIT')
    if wal:
        # Leave committed frames in the log, as a program that ended
        # without a checkpoint does.
        con.execute('PRAGMA wal_checkpoint(TRUNCATE)')
        con.execute('UPDATE t SET v = v + 0, pad = pad WHERE id % 7 = 0')
        con.execute('INSERT INTO t VALUES (?, ?, ?)', (ROWS + 1, 0, 'tail'))
        if mode == 'walckpt':
            con.execute('PRAGMA wal_autocheckpoint=0')
            con.execute("UPDATE t SET pad = 'y' || substr(pad, 2)")
            con.execute("UPDATE t SET pad = 'z' || substr(pad, 2)")
        shutil.copy(path, path + '.keep')
        shutil.copy(path + '-wal', path + '.keep-wal')
        con.close()
        shutil.move(path + '.keep', path)
        shutil.move(path + '.keep-wal', path + '-wal')
        if os.path.exists(path + '-shm'):
            os.remove(path + '-shm')
    else:
        con.close()


def copy_files(src, dst):
    for suffix in ('', '-wal', '-shm', '-journal'):
        if os.path.exists(dst + suffix):
            os.remove(dst + suffix)
        if os.path.exists(src + suffix):
            shutil.copy(src + suffix, dst + suffix)


def sqlite_state(path):
    con = sqlite3.connect(path)
    count, total = con.execute('SELECT count(*), sum(v) FROM t').fetchone()
    check = con.execute('PRAGMA integrity_check').fetchone()[0]
    con.close()
    return (count, total), check


def engine_state(binary, path):
    out = subprocess.run([binary, '--gtest_filter=StorageJournalCrashChild.Read'],
                         env=dict(os.environ, ZSQL_CRASH_DB=path), capture_output=True, text=True,
                         timeout=120).stdout
    for line in out.splitlines():
        if line.startswith('state '):
            _, c, t = line.split()
            return (int(c), int(t))
        if line.startswith('open failed') or line.startswith('scan failed'):
            return line
    return 'no answer: ' + out[-400:]


def run_save(binary, path, kill_after):
    p = subprocess.Popen([binary, '--gtest_filter=StorageJournalCrashChild.Save'],
                         env=dict(os.environ, ZSQL_CRASH_DB=path), stdout=subprocess.PIPE, text=True)
    for line in p.stdout:
        if line.startswith('saving'):
            break
    started = time.monotonic()
    if kill_after is None:
        rest = p.stdout.read()
        p.wait(timeout=120)
        return time.monotonic() - started, rest
    time.sleep(kill_after)
    p.kill()
    p.wait(timeout=120)
    return None, ''


def main():
    binary, work, mode, kills = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    base = os.path.join(work, 'base.db')
    db = os.path.join(work, 'db.db')
    make_base(base, mode)
    copy_files(base, db)
    old, check = sqlite_state(db)
    assert check == 'ok', check
    new = (old[0], old[1] + old[0])
    copy_files(base, db)
    took, rest = run_save(binary, db, None)
    if 'saved' not in rest:
        sys.exit('the unkilled save failed: ' + rest)
    state, check = sqlite_state(db)
    if state != new or check != 'ok':
        sys.exit('the unkilled save wrote %r (%s), wanted %r' % (state, check, new))
    rng = random.Random(int(os.environ.get('ZSQL_CRASH_SEED', '15')))
    seen = {'old': 0, 'new': 0, 'journal left': 0}
    for i in range(kills):
        copy_files(base, db)
        run_save(binary, db, rng.uniform(0, took * 1.1))
        if os.path.exists(db + '-journal'):
            seen['journal left'] += 1
        # Alternate who meets a leftover journal first.
        if i % 2 == 0:
            ours = engine_state(binary, db)
            theirs, check = sqlite_state(db)
        else:
            theirs, check = sqlite_state(db)
            ours = engine_state(binary, db)
        if check != 'ok' or theirs not in (old, new) or ours != theirs:
            sys.exit('kill %d: sqlite3 sees %r (%s), the engine %r; old %r new %r' %
                     (i, theirs, check, ours, old, new))
        seen['old' if theirs == old else 'new'] += 1
    print('ok', mode, seen)


main()
