# The other program of the transaction table, and the table's oracle.
#   tx_peer.py peer DB          one sqlite3 connection (Python's module,
#                               autocommit, no busy wait) that runs one
#                               statement per line read from stdin and
#                               answers one line each, until stdin ends
#   tx_peer.py oracle DB STEPS  one row of the table run by sqlite3 alone:
#                               STEPS is a JSON list of [who, sql], who
#                               "ours" or "peer", each side a connection as
#                               above; prints each step's answer, then,
#                               both connections closed, "end " and the
#                               rows of t
# An answer: "ok", "rows " and the first column of each row joined by ",",
# "locked" for sqlite3's busy answer (with or without detail after it), or
# "error " and the message.
import json
import sqlite3
import sys


def connect(db):
    return sqlite3.connect(db, isolation_level=None, timeout=0)


def answer(con, sql):
    try:
        rows = con.execute(sql).fetchall()
    except sqlite3.Error as e:
        text = str(e)
        return 'locked' if text.startswith('database is locked') else 'error ' + text
    if sql.lstrip().upper().startswith('SELECT'):
        return 'rows ' + ','.join(str(r[0]) for r in rows)
    return 'ok'


def final_rows(db):
    con = connect(db)
    rows = con.execute('SELECT a FROM t ORDER BY a').fetchall()
    con.close()
    return ','.join(str(r[0]) for r in rows)


def main():
    mode, db = sys.argv[1], sys.argv[2]
    if mode == 'peer':
        con = connect(db)
        for line in sys.stdin:
            print(answer(con, line.strip()), flush=True)
        con.close()
        return
    steps = json.loads(sys.argv[3])
    sides = {'ours': connect(db), 'peer': connect(db)}
    for who, sql in steps:
        print(answer(sides[who], sql))
    for con in sides.values():
        con.close()
    print('end ' + final_rows(db))


main()
