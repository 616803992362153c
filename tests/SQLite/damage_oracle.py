# Oracle of the damaged-file tests of the SQLite engine (storage_fuzz_test):
# Python's sqlite3 module reads the files.
#   pages DB          one line per page: "N kind" (internal, leaf, overflow,
#                     trunk, free), from dbstat and the header's freelist
#   run DB SQLFILE    runs each line of SQLFILE; prints the rows in the
#                     canonical form of storage_oracle.py, then "--" (or
#                     "ERROR" then "--" when sqlite3 fails)
#   check LISTFILE    each line: BEFORE AFTER TABLE KIND ROWID EXPECTED
#                     (KIND + insert, - delete, ~ update; EXPECTED is the
#                     canonical new row, "-" for a delete, FIELD=CANON for
#                     an update of one field). Prints one
#                     line per problem: every row sqlite3 read from BEFORE
#                     (until an error) must read the same from AFTER, the
#                     change must be there, AFTER must hold nothing else
#                     and pass integrity_check.
import sqlite3
import struct
import sys


def canon(v):
    if v is None:
        return 'N'
    if isinstance(v, int):
        return 'I%d' % v
    if isinstance(v, float):
        return 'R' + struct.pack('>d', v).hex()
    if isinstance(v, bytes):
        return 'B' + v.hex()
    return 'T' + v.encode('utf-8', 'surrogateescape').hex()


def connect(path):
    con = sqlite3.connect('file:%s?mode=ro' % path, uri=True)
    con.text_factory = lambda b: b.decode('utf-8', 'surrogateescape')
    return con


def pages(path):
    con = connect(path)
    for n, kind in con.execute('SELECT pageno, pagetype FROM dbstat ORDER BY pageno'):
        print(n, kind)
    con.close()
    data = open(path, 'rb').read()
    size = struct.unpack('>H', data[16:18])[0]
    size = 65536 if size == 1 else size
    trunk = struct.unpack('>I', data[32:36])[0]
    while trunk:
        page = data[(trunk - 1) * size:trunk * size]
        print(trunk, 'trunk')
        nxt, count = struct.unpack('>II', page[:8])
        for i in range(count):
            print(struct.unpack('>I', page[8 + 4 * i:12 + 4 * i])[0], 'free')
        trunk = nxt


def run(path, sqlfile):
    out = []
    for sql in open(sqlfile).read().splitlines():
        try:
            con = connect(path)
            rows = con.execute(sql).fetchall()
            con.close()
            out.extend('|'.join(canon(v) for v in row) for row in rows)
        except Exception:  # sqlite3's errors, and names that are no UTF-8
            out.append('ERROR')
        out.append('--')
    sys.stdout.write('\n'.join(out) + '\n')


def read_rows(path, orphans=False):
    """{table: {rowid: canonical row}} as far as sqlite3 reads, and whether
    every table was read to its end. With `orphans`, also the rowids only
    an index still names."""
    tables, whole = {}, True
    try:
        con = connect(path)
        names = [r[0] for r in con.execute("SELECT name FROM sqlite_master WHERE type='table'")]
    except Exception:
        return tables, False
    for name in names:
        rows = tables.setdefault(name, {})
        try:
            for row in con.execute('SELECT rowid, * FROM "%s" ORDER BY rowid' % name.replace('"', '""')):
                rows[row[0]] = '|'.join(canon(v) for v in row)
        except Exception:
            whole = False
    # When pages are orphaned (no pointer leads to them any more), rows only
    # an index still names were on them: a change must not drop them.
    # Their values are unknown ('?'). (Otherwise such a rowid comes from a
    # damaged index entry, which a rebuild rightly drops.)
    try:
        if not orphans:
            raise ValueError
        indexes = con.execute("SELECT name, tbl_name FROM sqlite_master WHERE type='index'").fetchall()
    except Exception:
        indexes = []
    for index, table in indexes:
        q = lambda n: '"%s"' % n.replace('"', '""')
        try:
            for (rowid,) in con.execute('SELECT rowid FROM %s INDEXED BY %s WHERE rowid IS NOT NULL ORDER BY rowid'
                                        % (q(table), q(index))):
                tables.setdefault(table, {}).setdefault(rowid, '?')
        except Exception:
            pass
    con.close()
    return tables, whole


def integrity(path):
    try:
        con = connect(path)
        verdict = [r[0] for r in con.execute('PRAGMA integrity_check(1000)')]
        con.close()
        return verdict
    except sqlite3.Error as e:
        return ['fails: %s' % e]


def index_entries(path, table, rowid):
    """{index: its entries as stored, in tree order}, the changed row's
    entries left out; None for an index sqlite3 cannot scan."""
    q = lambda n: '"%s"' % n.replace('"', '""')
    out = {}
    try:
        con = connect(path)
        indexes = con.execute("SELECT name, tbl_name FROM sqlite_master WHERE type='index'").fetchall()
    except Exception:
        return out
    for index, owner in indexes:
        try:
            cols = [r[2] for r in con.execute('PRAGMA index_info(%s)' % q(index))]
            rows = con.execute('SELECT %s, rowid FROM %s INDEXED BY %s' % (
                ', '.join(q(c) for c in cols), q(owner), q(index))).fetchall()
            out[index] = ['|'.join(canon(v) for v in r) for r in rows if not (owner == table and r[-1] == rowid)]
        except Exception:
            out[index] = None
    con.close()
    return out
def index_complaint(message):
    """The index an integrity_check message about a row missing from an
    index, or an index's entry count, names; None for any other message."""
    for mark in (' missing from index ', 'wrong # of entries in index '):
        if mark in message:
            return message.split(mark, 1)[1]
    return None
def check(listfile):
    for line in open(listfile).read().splitlines():
        before, after, table, kind, rowid, expected = line.split(' ')
        rowid = int(rowid)
        known = integrity(before)
        old, old_whole = read_rows(before, any('never used' in m for m in known))
        new, whole = read_rows(after)
        problems = []
        if old_whole and not whole:
            problems.append('sqlite3 cannot read the saved file whole')
        # The saved file may keep what sqlite3 finds wrong in the values it
        # read (a TEXT column holding a number after a flipped serial type),
        # nothing new.
        # Which row sqlite3 reports missing from an index whose entries
        # already disagreed with the table depends on where each entry
        # lies: a page edit moves entries, so the complaint may name another
        # row. Such a complaint is no new fault when the index holds exactly
        # the entries it held before, the changed row's aside.
        entries = None
        for message in integrity(after):
            if message == 'ok' or message in known:
                continue
            index = index_complaint(message)
            if index is not None and any(index_complaint(m) == index for m in known):
                if entries is None:
                    entries = (index_entries(before, table, rowid), index_entries(after, table, rowid))
                was, now = entries[0].get(index), entries[1].get(index)
                if was is not None and was == now:
                    continue
            problems.append('integrity_check: %s' % message)
        for name, rows in old.items():
            for r, text in rows.items():
                if name == table and r == rowid:
                    continue
                now = new.get(name, {}).get(r)
                if now is None or (text != '?' and now != text):
                    problems.append('row %s/%d lost or changed' % (name, r))
        for name, rows in new.items():
            for r in rows:
                if r not in old.get(name, {}) and not (name == table and r == rowid):
                    problems.append('row %s/%d appeared' % (name, r))
        got = new.get(table, {}).get(rowid, '-')
        if kind == '~':
            # EXPECTED is FIELD=CANON: the old row with that field replaced.
            field, value = expected.split('=')
            fields = old.get(table, {}).get(rowid, got).split('|')
            if int(field) < len(fields):
                fields[int(field)] = value
            expected = '|'.join(fields)
        if got != expected:
            problems.append('the change reads %s, expected %s' % (got, expected))
        for p in problems[:5]:
            print('%s: %s' % (before, p))


if __name__ == '__main__':
    if sys.argv[1] == 'pages':
        pages(sys.argv[2])
    elif sys.argv[1] == 'run':
        run(sys.argv[2], sys.argv[3])
    elif sys.argv[1] == 'check':
        check(sys.argv[2])
