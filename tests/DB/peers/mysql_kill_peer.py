"""A MySQL-family server whose statements end only when a KILL QUERY for
their session arrives: it greets every connection with a v10 handshake
(mysql_native_password, a connection id of its own per connection), checks
the login's scramble for --password with hashlib (apart from the client's
encoder), and then holds each COM_QUERY. It answers the client's questions
as a server would: who it is (SELECT @@hostname, @@port, @@server_id and the
client address it sees for the session, "127.0.0.1:<port>"), and, in the
process list, whether a session of that id and that client port runs
(COUNT(*), or its STATE). A second session's "KILL QUERY <id>" is answered OK and releases
the held statement of that id, which then answers as its text asks:

  ... finished ...     OK, 1 row affected (the statement finished first)
  ... interrupted ...  ERR 1317 "Query execution was interrupted"
  ... rolledback ...   nothing, and its process-list state is "Rollback"
  ... endless ...      rows from the start and without end, a KILL QUERY
                       or not, until the client goes
  anything else        nothing: the statement's outcome stays unknown

--other-server makes it claim to be another server than the one the
client's session ran on (another @@port), as behind a balancer.
--shown-host gives the client address the server shows for a session
({port} stands for the client's port; NULL for a NULL cell, "none" for an
identity answer of the first three values only); a look finds the session
by that port when it names one, or else by its login.

Prints its port, serves until SIGTERM (exit 1 when a request broke the
protocol). Logs a line for each kill, look (the thread id) and query (its
text) to --log."""
import argparse
import hashlib
import itertools
import os
import struct
import threading

import peer_common

P = argparse.ArgumentParser()
P.add_argument("--log", default="")
P.add_argument("--user", default="u")
P.add_argument("--password", default="pw")
P.add_argument("--other-server", action="store_true")
P.add_argument("--shown-host", default="127.0.0.1:{port}")
ARGS = P.parse_args()

CLIENT_CONNECT_WITH_DB = 0x8
CLIENT_PROTOCOL_41 = 0x200
CLIENT_TRANSACTIONS = 0x2000
CLIENT_SECURE_CONNECTION = 0x8000
CLIENT_PLUGIN_AUTH = 0x80000
CLIENT_PLUGIN_AUTH_LENENC = 0x200000
CAPABILITIES = (1 | CLIENT_CONNECT_WITH_DB | CLIENT_PROTOCOL_41 | CLIENT_TRANSACTIONS | CLIENT_SECURE_CONNECTION |
                CLIENT_PLUGIN_AUTH | CLIENT_PLUGIN_AUTH_LENENC)
COM_QUIT = 0x01
COM_QUERY = 0x03

_ids = itertools.count(41)
_lock = threading.Lock()
_released = {}  # connection id -> Event set by that id's KILL QUERY
_running = {}  # connection id -> the text of its held statement
_ports = {}  # connection id -> the client's port
_sessions = itertools.count()  # logins, for the identity --other-server gives


def fail(why):
    peer_common.fail("mysql_kill_peer", why)


def send(conn, seq, payload):
    conn.sendall(struct.pack("<I", len(payload))[:3] + bytes([seq]) + payload)


def recv(conn):
    head = peer_common.recv_exact(conn, 4)
    if head is None:
        return None, None
    length = head[0] | head[1] << 8 | head[2] << 16
    body = peer_common.recv_exact(conn, length)
    return head[3], body


def ok(affected):
    # OK: affected rows and insert id as one-byte length-encoded integers,
    # status SERVER_STATUS_AUTOCOMMIT, no warnings.
    return bytes([0, affected, 0]) + struct.pack("<HH", 2, 0)


def err(code, state, text):
    return b"\xff" + struct.pack("<H", code) + b"#" + state + text


def native_scramble(password, salt):
    one = hashlib.sha1(password).digest()
    two = hashlib.sha1(one).digest()
    mix = hashlib.sha1(salt + two).digest()
    return bytes(a ^ b for a, b in zip(one, mix))


def login(conn, cid):
    salt = os.urandom(20).replace(b"\0", b"\1")
    hello = (b"\x0a" + b"5.5.5-10.11.6-peer\0" + struct.pack("<I", cid) + salt[:8] + b"\0" +
             struct.pack("<H", CAPABILITIES & 0xFFFF) + bytes([45]) + struct.pack("<H", 2) +
             struct.pack("<H", CAPABILITIES >> 16) + bytes([21]) + b"\0" * 10 + salt[8:] + b"\0" +
             b"mysql_native_password\0")
    send(conn, 0, hello)
    seq, body = recv(conn)
    if body is None:
        return False
    if seq != 1 or len(body) < 33:
        fail("handshake response seq %r length %d" % (seq, len(body)))
        return False
    (caps,) = struct.unpack("<I", body[:4])
    if not caps & CLIENT_PROTOCOL_41:
        fail("client without CLIENT_PROTOCOL_41")
        return False
    at = 32
    end = body.index(b"\0", at)
    user = body[at:end]
    at = end + 1
    if caps & CLIENT_PLUGIN_AUTH_LENENC:
        n = body[at]
        at += 1
    elif caps & CLIENT_SECURE_CONNECTION:
        n = body[at]
        at += 1
    else:
        fail("no secure connection auth")
        return False
    auth = body[at:at + n]
    if user != ARGS.user.encode() or auth != native_scramble(ARGS.password.encode(), salt):
        send(conn, 2, err(1045, b"28000", b"Access denied"))
        fail("login of %r with a wrong scramble" % user)
        return False
    send(conn, 2, ok(0))
    return True


def lenenc(data):
    if data is None:
        return b"\xfb"  # NULL
    return bytes([len(data)]) + data if len(data) < 251 else b"\xfc" + struct.pack("<H", len(data)) + data


def column(name):
    # catalog, schema, table, org_table, name, org_name, then the fixed block:
    # character set 33, length 255, type VAR_STRING, flags, decimals, filler.
    return (lenenc(b"def") + lenenc(b"") * 3 + lenenc(name) + lenenc(name) + b"\x0c" +
            struct.pack("<HIBHB", 33, 255, 0xFD, 0, 0) + b"\0\0")


def result_head(conn, names):
    send(conn, 1, bytes([len(names)]))
    seq = 2
    for name in names:
        send(conn, seq, column(name))
        seq += 1
    send(conn, seq, b"\xfe\0\0\2\0")
    return seq + 1


def result(conn, names, rows):
    seq = result_head(conn, names)
    for row in rows:
        send(conn, seq & 0xFF, b"".join(lenenc(cell) for cell in row))
        seq += 1
    send(conn, seq & 0xFF, b"\xfe\0\0\2\0")


def identity(session):
    # The first login is the client's own session; later ones are its
    # second sessions, which --other-server sends elsewhere.
    port = b"3307" if ARGS.other_server and session > 0 else b"3306"
    return [b"peer", port, b"1"]


def look(conn, text, session):
    target = int(text.split(" WHERE ID = ")[1].split(" ")[0])
    with _lock:
        held = _running.get(target)
        shown = ARGS.shown_host.replace("{port}", str(_ports.get(target, 0)))
    by_port = text.split(" AND HOST LIKE '%:")
    if len(by_port) == 2:
        way = "port"
        port = by_port[1].split("'")[0]
        if not port.isdigit() or not shown.endswith(":" + port):
            held = None
    elif " AND USER = X'%s' AND " % ARGS.user.encode().hex().upper() in text:
        way = "login"
    else:
        way = "nothing"
        held = None
    peer_common.log(ARGS.log, "look %d by %s" % (target, way))
    if text.startswith("SELECT STATE "):
        state = b"Rollback" if held is not None and "rolledback" in held else b"User sleep"
        result(conn, [b"STATE"], [[state]] if held is not None else [])
    else:
        result(conn, [b"@@hostname", b"@@port", b"@@server_id", b"COUNT(*)"],
               [identity(session) + [b"1" if held is not None else b"0"]])


def kill(conn, text):
    target = int(text[len("KILL QUERY "):])
    peer_common.log(ARGS.log, "kill %d" % target)
    with _lock:
        held = _released.get(target)
    if held is None:
        send(conn, 1, err(1094, b"HY000", b"Unknown thread id: %d" % target))
        return
    send(conn, 1, ok(0))
    held.set()


def statement(conn, cid, text):
    peer_common.log(ARGS.log, "query " + text)
    with _lock:
        _running[cid] = text
    if "endless" in text:
        seq = result_head(conn, [b"c"])
        row = lenenc(b"r" * 40)
        while True:
            chunk = b""
            for _ in range(256):
                chunk += struct.pack("<I", len(row))[:3] + bytes([seq & 0xFF]) + row
                seq += 1
            conn.sendall(chunk)
    released = _released[cid].wait(60)
    if "rolledback" in text:
        # Still in the process list, being undone, for as long as the client
        # looks.
        return
    with _lock:
        _running.pop(cid, None)
    if not released:
        return
    if "finished" in text:
        send(conn, 1, ok(1))
    elif "interrupted" in text:
        send(conn, 1, err(1317, b"70100", b"Query execution was interrupted"))


def serve(conn):
    with _lock:
        cid = next(_ids)
        session = next(_sessions)
        _released[cid] = threading.Event()
        _ports[cid] = conn.getpeername()[1]
    if not login(conn, cid):
        return
    while True:
        seq, body = recv(conn)
        if body is None or body[:1] == bytes([COM_QUIT]):
            return
        if seq != 0 or body[:1] != bytes([COM_QUERY]):
            fail("expected COM_QUERY, got seq %r %r" % (seq, body[:1]))
            return
        text = body[1:].decode()
        if text.startswith("SELECT @@hostname, @@port, @@server_id, (SELECT HOST "):
            if ARGS.shown_host == "none":
                result(conn, [b"@@hostname", b"@@port", b"@@server_id"], [identity(session)])
            else:
                host = None if ARGS.shown_host == "NULL" else \
                    ARGS.shown_host.replace("{port}", str(conn.getpeername()[1])).encode()
                result(conn, [b"@@hostname", b"@@port", b"@@server_id", b"HOST"], [identity(session) + [host]])
        elif "FROM information_schema.PROCESSLIST WHERE ID = " in text:
            look(conn, text, session)
        elif text.startswith("KILL QUERY "):
            kill(conn, text)
        else:
            statement(conn, cid, text)
            break
    # Whatever the client sends from here (COM_QUIT) ends the session.
    while conn.recv(4096):
        pass


peer_common.serve_forever("mysql_kill_peer", serve)
