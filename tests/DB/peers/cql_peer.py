"""A scripted CQL v4 peer. Every request body must equal python3-cassandra's
own encoding of that message (StartupMessage, AuthResponseMessage,
QueryMessage), and every RESULT/ERROR this peer sends is decoded once by
python3-cassandra's ProtocolHandler before it goes out, so neither side rests
on our reading of the protocol alone.

Prints its port, serves until SIGTERM; exit status 1 when a request broke
the rules. Statements are logged one per line to --log."""
import argparse
import io
import os
import re
import struct

from cassandra import protocol
from cassandra.encoder import cql_quote
from cassandra.protocol import (write_int, write_short, write_string, write_value, write_longstring,
                                write_stringlist)

import peer_common


P = argparse.ArgumentParser()
P.add_argument("--user", default="")
P.add_argument("--password", default="")
P.add_argument("--log", default="")
# The schema: NAME=N gives keyspace NAME the tables t000 .. t<N-1> (after the
# system keyspaces, in the order given); --system-tables spreads N tables
# over the system keyspaces instead of the two of system_schema.
P.add_argument("--keyspace", action="append", default=[])
P.add_argument("--system-tables", type=int, default=0)
ARGS = P.parse_args()


def fail(why):
    peer_common.fail("cql_peer", why)


def log(line):
    peer_common.log(ARGS.log, line)


recv_exact = peer_common.recv_exact

VARCHAR, INT, CUSTOM, LIST, MAP, SET, UDT, TUPLE, BIGINT = 0x0D, 0x09, 0x00, 0x20, 0x21, 0x22, 0x30, 0x31, 0x02


def encode(message):
    f = io.BytesIO()
    message.send_body(f, 4)
    return f.getvalue()


def option(f, t):
    """t: an int type id, or (id, params...)."""
    if isinstance(t, int):
        write_short(f, t)
        return
    write_short(f, t[0])
    if t[0] == CUSTOM:
        write_string(f, t[1])
    elif t[0] in (LIST, SET):
        option(f, t[1])
    elif t[0] == MAP:
        option(f, t[1])
        option(f, t[2])
    elif t[0] == UDT:
        write_string(f, t[1])
        write_string(f, t[2])
        write_short(f, len(t[3]))
        for name, sub in t[3]:
            write_string(f, name)
            option(f, sub)
    elif t[0] == TUPLE:
        write_short(f, len(t[1]))
        for sub in t[1]:
            option(f, sub)


def rows_body(columns, rows, paging_state=None, no_metadata=False):
    f = io.BytesIO()
    write_int(f, 2)  # Rows
    flags = 0x0001  # one keyspace and table name for every column
    if paging_state is not None:
        flags |= 0x0002
    if no_metadata:
        flags |= 0x0004
    write_int(f, flags)
    write_int(f, len(columns))
    if paging_state is not None:
        write_value(f, paging_state)
    if not no_metadata:
        write_string(f, "ks")
        write_string(f, "tbl")
        for name, t in columns:
            write_string(f, name)
            option(f, t)
    write_int(f, len(rows))
    for row in rows:
        for cell in row:
            if cell is None:
                write_int(f, -1)
            else:
                write_value(f, cell)
    return f.getvalue()


def frame(stream, opcode, body, flags=0, prefix=b"", check=True):
    # The peer's own frame is checked by the driver's decoder first (except
    # for a type id the driver does not know).
    if check and opcode in (0x00, 0x02, 0x03, 0x08, 0x10):
        protocol.ProtocolHandler.decode_message(4, {}, stream, flags, opcode, prefix + body, None, None)
    return struct.pack(">BBhBi", 0x84, flags, stream, opcode, len(prefix) + len(body)) + prefix + body


def error_body(code, message):
    f = io.BytesIO()
    write_int(f, code)
    write_string(f, message)
    return f.getvalue()


def i32(v):
    return struct.pack(">i", v)


PAGED_COLUMNS = [("id", INT), ("name", VARCHAR)]
PAGES = {
    None: ([[i32(1), b"one"], [i32(2), None]], b"p1"),
    b"p1": ([[i32(3), b""]], b"p2"),
    b"p2": ([[i32(4), b"four"]], None),
}
TYPE_COLUMNS = [("l", (LIST, INT)), ("m", (MAP, VARCHAR, INT)), ("s", (SET, (LIST, BIGINT))),
                ("u", (UDT, "ks", "addr", [("street", VARCHAR), ("nums", (LIST, INT))])),
                ("t", (TUPLE, [INT, VARCHAR])), ("c", (CUSTOM, "org.example.Weird")), ("x", 0x0099)]


def schema():
    """(keyspace, table) pairs as system_schema.tables holds them: the
    system keyspaces first, as a node lists them."""
    if ARGS.system_tables:
        system = ("system", "system_schema", "system_auth", "system_distributed", "system_traces")
        pairs = [(system[i % len(system)], "s%03d" % i) for i in range(ARGS.system_tables)]
    else:
        pairs = [("system_schema", "tables"), ("system_schema", "columns")]
    if not ARGS.keyspace:
        return pairs + [("app", "users")]
    for given in ARGS.keyspace:
        name, n = given.split("=")
        pairs += [(name, "t%03d" % i) for i in range(int(n))]
    return pairs


TABLE_COLUMNS = [("keyspace_name", VARCHAR), ("table_name", VARCHAR)]
# One keyspace's tables by the table's partition key, the name a string
# constant; group 1 the constant, group 2 the limit.
KEYSPACE_TABLES = re.compile(r"SELECT keyspace_name, table_name FROM system_schema\.tables "
                             r"WHERE keyspace_name = ('(?:[^']|'')*') LIMIT (\d+);", re.S)


def keyspace_tables(stream, query):
    m = KEYSPACE_TABLES.fullmatch(query)
    if not m:
        return None
    # The constant must read back as exactly what the driver's own quoting
    # makes of the name it holds.
    name = m.group(1)[1:-1].replace("''", "'")
    if cql_quote(name) != m.group(1):
        fail("string constant %r is not the driver's quoting of %r" % (m.group(1), name))
    log("keyspace %r" % name)
    rows = [[k.encode(), t.encode()] for k, t in schema() if k == name][:int(m.group(2))]
    return [frame(stream, 0x08, rows_body(TABLE_COLUMNS, rows))]


def answer(conn, stream, query, state):
    """Frames answering one QUERY."""
    if query.startswith('USE "'):
        f = io.BytesIO()
        write_int(f, 3)
        write_string(f, query[5:-1].replace('""', '"'))
        return [frame(stream, 0x08, f.getvalue())]
    if query == "SELECT keyspace_name, table_name FROM system_schema.tables LIMIT 100;":
        rows = [[k.encode(), t.encode()] for k, t in schema()][:100]
        return [frame(stream, 0x08, rows_body(TABLE_COLUMNS, rows))]
    listed = keyspace_tables(stream, query)
    if listed is not None:
        return listed
    if query == "SELECT keyspace_name FROM system_schema.keyspaces;":
        rows = [[b"system_schema"], [b"app"]]
        return [frame(stream, 0x08, rows_body([("keyspace_name", VARCHAR)], rows))]
    if query == "SELECT paged":
        rows, nxt = PAGES[state]
        body = rows_body(PAGED_COLUMNS, rows, nxt)
        out = []
        if state is None:
            # An event before the response, and a tracing id.
            ev = io.BytesIO()
            write_string(ev, "SCHEMA_CHANGE")
            write_string(ev, "CREATED")
            write_string(ev, "KEYSPACE")
            write_string(ev, "app")
            out.append(struct.pack(">BBhBi", 0x84, 0, -1, 0x0C, len(ev.getvalue())) + ev.getvalue())
            return out + [frame(stream, 0x08, body, 0x02, os.urandom(16))]
        if state == b"p1":
            w = io.BytesIO()
            write_stringlist(w, ["Aggregation query used without partition key", "second"])
            return [frame(stream, 0x08, body, 0x08, w.getvalue())]
        p = io.BytesIO()
        write_short(p, 2)
        write_string(p, "k1")
        write_value(p, b"v1")
        write_string(p, "k2")
        write_int(p, -1)
        return [frame(stream, 0x08, body, 0x04, p.getvalue())]
    if query == "SELECT types":
        cells = [[b"\x00" * 4] * len(TYPE_COLUMNS)]
        frame(stream, 0x08, rows_body(TYPE_COLUMNS[:-1], [[b"\x00" * 4] * (len(TYPE_COLUMNS) - 1)]))
        return [frame(stream, 0x08, rows_body(TYPE_COLUMNS, cells), check=False)]
    if query == "SELECT int42":
        return [frame(stream, 0x08, rows_body([("n", INT), ("t", VARCHAR)], [[i32(42), "日本".encode()]]))]
    if query == "SELECT emptystate":
        return [frame(stream, 0x08, rows_body(PAGED_COLUMNS, [[i32(9), b"x"]], b""))]
    if query == "SELECT mismatch":
        if state is None:
            return [frame(stream, 0x08, rows_body(PAGED_COLUMNS, [[i32(1), b"a"]], b"m1"))]
        return [frame(stream, 0x08, rows_body([("id", INT)], [[i32(2)]]))]
    if query == "SELECT nometa":
        # The driver decodes a no-metadata page only with metadata it already has.
        return [frame(stream, 0x08, rows_body(PAGED_COLUMNS, [[i32(1), b"a"]], None, True), check=False)]
    if query.startswith("SELECT many "):
        n = int(query.split()[2])
        rows = [[b"r%d" % i] for i in range(n)]
        return [frame(stream, 0x08, rows_body([("v", VARCHAR)], rows))]
    if query == "SELECT bigcell":
        return [frame(stream, 0x08, rows_body([("v", VARCHAR)], [[b"y" * 70000]]))]
    if query == "SELECT big":
        return [struct.pack(">BBhBi", 0x84, 0, stream, 0x08, 0x1000001)]
    if query == "SELECT shorterror":
        return [struct.pack(">BBhBi", 0x84, 0, stream, 0x00, 5) + b"\x00\x00\x22\x00\x00"]
    if query == "SELECT v3":
        return [struct.pack(">BBhBi", 0x83, 0, stream, 0x08, 4) + i32(1)]
    if query == "SELECT events":
        ev = io.BytesIO()
        write_string(ev, "TOPOLOGY_CHANGE")
        out = [struct.pack(">BBhBi", 0x84, 0, -1, 0x0C, len(ev.getvalue())) + ev.getvalue() for _ in range(65)]
        return out + [frame(stream, 0x08, i32(1))]
    if query.startswith("BAD"):
        return [frame(stream, 0x00, error_body(0x2200, "line 1:0 no viable alternative at input 'BAD'"))]
    return [frame(stream, 0x08, i32(1))]  # Void


def serve(conn):
    state = None
    expect_stream = 1
    while True:
        head = recv_exact(conn, 9)
        if head is None:
            return
        version, flags, stream, opcode, length = struct.unpack(">BBhBi", head)
        body = recv_exact(conn, length) if length else b""
        if version != 4 or flags != 0:
            fail("bad request header %r" % head)
        if stream != expect_stream:
            fail("stream %d, expected %d" % (stream, expect_stream))
        expect_stream = expect_stream % 32767 + 1
        if opcode == 0x01:
            if body != encode(protocol.StartupMessage(cqlversion="3.0.0", options={})):
                fail("STARTUP body differs: %r" % body)
            if ARGS.user:
                f = io.BytesIO()
                write_string(f, "org.apache.cassandra.auth.PasswordAuthenticator")
                conn.sendall(frame(stream, 0x03, f.getvalue()))
            else:
                conn.sendall(frame(stream, 0x02, b""))
        elif opcode == 0x0F:
            token = ("\0%s\0%s" % (ARGS.user, ARGS.password)).encode()
            if body == encode(protocol.AuthResponseMessage(token)):
                conn.sendall(frame(stream, 0x10, struct.pack(">i", -1)))
            else:
                conn.sendall(frame(stream, 0x00, error_body(0x0100, "Provided username and/or password are incorrect")))
        elif opcode == 0x07:
            query_length = struct.unpack(">i", body[:4])[0]
            query = body[4:4 + query_length].decode()
            tail = body[4 + query_length:]
            paging = None
            if len(tail) > 3 and tail[2] == 0x08:
                paging = tail[7:]
            if body != encode(protocol.QueryMessage(query, 1, paging_state=paging)):
                fail("QUERY body differs from the driver's: %r" % body)
            log(query + (" @" + paging.decode() if paging else ""))
            for out in answer(conn, stream, query, paging):
                conn.sendall(out)
        else:
            fail("unexpected opcode %d" % opcode)
            return


if __name__ == "__main__":
    peer_common.serve_forever("cql_peer", serve)
