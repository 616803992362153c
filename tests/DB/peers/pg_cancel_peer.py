"""A PostgreSQL backend that never answers a query: it takes any startup,
says AuthenticationOk, BackendKeyData and ReadyForQuery, reads the query and
stays silent. A cancel request, on a connection of its own, is checked
against the bytes the protocol documents (struct-packed here, apart from
the client's encoder) and logged; the peer closes that connection without
an answer, as a server does, and still never answers the query.

Prints its port, serves until SIGTERM (exit 1 when a request broke the
protocol). Logs "cancel ok" and "query <text>" to --log."""
import argparse
import struct

import peer_common

P = argparse.ArgumentParser()
P.add_argument("--log", default="")
ARGS = P.parse_args()

PROCESS_ID = 0x0102F00D
SECRET_KEY = 0xA5C3E1B7
PROTOCOL_30 = 196608
CANCEL_CODE = 80877102  # 1234 << 16 | 5678


def fail(why):
    peer_common.fail("pg_cancel_peer", why)


def serve(conn):
    head = peer_common.recv_exact(conn, 4)
    if head is None:
        return
    (length,) = struct.unpack("!I", head)
    if length < 8 or length > 10000:
        fail("bad first length %d" % length)
        return
    rest = peer_common.recv_exact(conn, length - 4)
    if rest is None:
        return
    (code,) = struct.unpack("!I", rest[:4])
    if code == CANCEL_CODE:
        expected = struct.pack("!IIII", 16, CANCEL_CODE, PROCESS_ID, SECRET_KEY)
        if head + rest != expected:
            fail("cancel request %s, expected %s" % ((head + rest).hex(), expected.hex()))
        else:
            peer_common.log(ARGS.log, "cancel ok")
        return
    if code != PROTOCOL_30:
        fail("protocol %d" % code)
        return
    conn.sendall(b"R" + struct.pack("!II", 8, 0) + b"K" + struct.pack("!III", 12, PROCESS_ID, SECRET_KEY) +
                 b"Z" + struct.pack("!I", 5) + b"I")
    kind = peer_common.recv_exact(conn, 5)
    if kind is None:
        return
    if kind[:1] != b"Q":
        fail("expected a query, got %r" % kind[:1])
        return
    text = peer_common.recv_exact(conn, struct.unpack("!I", kind[1:])[0] - 4)
    peer_common.log(ARGS.log, "query " + text.rstrip(b"\0").decode())
    # Silent from here on: the client's time runs out, whatever it asks.
    while conn.recv(4096):
        pass


peer_common.serve_forever("pg_cancel_peer", serve)
