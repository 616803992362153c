# Test oracle for the SQLite engine's storage tests: reads a database with
# Python's sqlite3 module and prints every row of a table in the canonical
# form the C++ tests print their own scans in.
#   dump DB TABLE   ->  one line per row: rowid|v1|v2|...
# Values: N (NULL), I<decimal>, R<16 hex digits of the big-endian double>,
# T<hex of the text bytes>, B<hex of the blob bytes>.
import sqlite3
import struct
import sys


def canon(v, t):
    if t == 'null':
        return 'N'
    if t == 'integer':
        return 'I%d' % v
    if t == 'real':
        return 'R' + struct.pack('>d', v).hex()
    if t == 'text':
        return 'T' + bytes(v).hex()
    return 'B' + bytes(v).hex()


def dump(path, table):
    con = sqlite3.connect(path)
    con.text_factory = bytes
    cur = con.execute('SELECT * FROM "%s" LIMIT 0' % table)
    cols = [d[0].decode() if isinstance(d[0], bytes) else d[0] for d in cur.description]
    parts = ['rowid']
    for c in cols:
        q = '"' + c.replace('"', '""') + '"'
        parts.append(q)
        parts.append('typeof(%s)' % q)
    out = []
    for row in con.execute('SELECT %s FROM "%s" ORDER BY rowid' % (', '.join(parts), table)):
        fields = [str(row[0])]
        for i in range(len(cols)):
            v, t = row[1 + 2 * i], row[2 + 2 * i]
            fields.append(canon(v, t.decode() if isinstance(t, bytes) else t))
        out.append('|'.join(fields))
    con.close()
    sys.stdout.write('\n'.join(out) + ('\n' if out else ''))


if __name__ == '__main__':
    if sys.argv[1] == 'dump':
        dump(sys.argv[2], sys.argv[3])
