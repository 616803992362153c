"""A scripted Bolt peer with its own PackStream codec (written from the
protocol, not shared with the client): handshake, HELLO with basic auth,
RUN/PULL, FAILURE then IGNORED then RESET, GOODBYE, chunking both ways.

Prints its port, serves until SIGTERM (exit 1 when a request broke the
protocol, or a small one came in more than one write). Logs each message
(and multi-chunk sizes) to --log."""
import argparse
import struct

import peer_common


P = argparse.ArgumentParser()
P.add_argument("--user", default="neo4j")
P.add_argument("--password", default="secret")
P.add_argument("--version", default="00000404")
P.add_argument("--db", default="neo4j")
P.add_argument("--log", default="")
# The node labels the graph holds: L000 .. L<N-1> (default Person and Movie).
P.add_argument("--labels", type=int, default=0)
ARGS = P.parse_args()
LABELS = ["L%03d" % i for i in range(ARGS.labels)] if ARGS.labels else ["Person", "Movie"]


def fail(why):
    peer_common.fail("bolt_peer", why)


def log(line):
    peer_common.log(ARGS.log, line)


# A request smaller than this must arrive in the reads that begin it: one
# the client wrote in pieces (a chunk's size apart from its bytes, PULL
# apart from its RUN) has its later pieces held back by the small-packet
# delay until this side acknowledges the first. A larger one, written at
# once, may still reach a read in parts, as loopback hands it over: so a
# request is judged by its whole size, once it has all been read.
WHOLE_REQUEST_BYTES = 60000


class Requests:
    """The client's bytes, read request by request."""

    def __init__(self, conn):
        self.conn, self.buf, self.taken, self.may_read, self.split = conn, b"", 0, True, False

    def begin(self):
        self.end()
        self.taken, self.may_read, self.split = 0, not self.buf, False

    def end(self):
        """The request read since begin() is whole: a small one must not have needed a further read."""
        if self.split and self.taken < WHOLE_REQUEST_BYTES:
            fail("a request of %d bytes came in more than one write" % self.taken)
        self.split = False

    def exact(self, n):
        while len(self.buf) < n:
            self.split = self.split or not self.may_read
            chunk = self.conn.recv(65536)
            if not chunk:
                return None
            self.buf += chunk
            self.may_read = False
        out, self.buf = self.buf[:n], self.buf[n:]
        self.taken += n
        return out


class Struct:
    def __init__(self, tag, fields):
        self.tag, self.fields = tag, fields


def pack(v):
    if v is None:
        return b"\xc0"
    if v is True:
        return b"\xc3"
    if v is False:
        return b"\xc2"
    if isinstance(v, int):
        if -16 <= v <= 127:
            return struct.pack(">b", v)
        for marker, fmt, lo, hi in ((0xC8, ">b", -128, 127), (0xC9, ">h", -32768, 32767),
                                    (0xCA, ">i", -2**31, 2**31 - 1), (0xCB, ">q", -2**63, 2**63 - 1)):
            if lo <= v <= hi:
                return bytes([marker]) + struct.pack(fmt, v)
    if isinstance(v, float):
        return b"\xc1" + struct.pack(">d", v)
    if isinstance(v, bytes):
        return sized(0xCC, len(v), tiny=None) + v
    if isinstance(v, str):
        b = v.encode()
        return sized(0xD0, len(b), tiny=0x80) + b
    if isinstance(v, list):
        return sized(0xD4, len(v), tiny=0x90) + b"".join(pack(x) for x in v)
    if isinstance(v, dict):
        return sized(0xD8, len(v), tiny=0xA0) + b"".join(pack(k) + pack(x) for k, x in v.items())
    if isinstance(v, Struct):
        return bytes([0xB0 + len(v.fields), v.tag]) + b"".join(pack(x) for x in v.fields)
    raise TypeError(v)


def sized(base, n, tiny):
    if tiny is not None and n < 16:
        return bytes([tiny + n])
    if n < 256:
        return bytes([base, n])
    if n < 65536:
        return bytes([base + 1]) + struct.pack(">H", n)
    return bytes([base + 2]) + struct.pack(">I", n)


def unpack(b, i=0):
    m = b[i]
    i += 1
    if m < 0x80:
        return m, i
    if m >= 0xF0:
        return m - 256, i
    if m == 0xC0:
        return None, i
    if m in (0xC2, 0xC3):
        return m == 0xC3, i
    if m == 0xC1:
        return struct.unpack(">d", b[i:i + 8])[0], i + 8
    ints = {0xC8: (">b", 1), 0xC9: (">h", 2), 0xCA: (">i", 4), 0xCB: (">q", 8)}
    if m in ints:
        fmt, n = ints[m]
        return struct.unpack(fmt, b[i:i + n])[0], i + n
    def size(base):
        n = {base: 1, base + 1: 2, base + 2: 4}[m]
        return int.from_bytes(b[i:i + n], "big"), i + n
    if 0x80 <= m <= 0x8F or 0xD0 <= m <= 0xD2:
        n, i = (m & 0x0F, i) if m < 0xD0 else size(0xD0)
        return b[i:i + n].decode(), i + n
    if 0x90 <= m <= 0x9F or 0xD4 <= m <= 0xD6:
        n, i = (m & 0x0F, i) if m < 0xD4 else size(0xD4)
        out = []
        for _ in range(n):
            x, i = unpack(b, i)
            out.append(x)
        return out, i
    if 0xA0 <= m <= 0xAF or 0xD8 <= m <= 0xDA:
        n, i = (m & 0x0F, i) if m < 0xD8 else size(0xD8)
        out = {}
        for _ in range(n):
            k, i = unpack(b, i)
            out[k], i = unpack(b, i)
        return out, i
    if 0xB0 <= m <= 0xBF:
        tag = b[i]
        i += 1
        fields = []
        for _ in range(m & 0x0F):
            x, i = unpack(b, i)
            fields.append(x)
        return Struct(tag, fields), i
    raise ValueError("marker %02x" % m)


def read_message(requests):
    data, sizes = b"", []
    while True:
        head = requests.exact(2)
        if head is None:
            return None
        n = struct.unpack(">H", head)[0]
        if n == 0:
            break
        sizes.append(n)
        data += requests.exact(n)
    if len(sizes) > 1:
        log("chunks " + ",".join(str(s) for s in sizes))
    value, end = unpack(data)
    if end != len(data):
        fail("message with %d trailing bytes" % (len(data) - end))
    return value


def send(conn, tag, *fields):
    send_raw(conn, pack(Struct(tag, list(fields))))


def send_raw(conn, data):
    out = b""
    for k in range(0, len(data), 65535):
        part = data[k:k + 65535]
        out += struct.pack(">H", len(part)) + part
    conn.sendall(out + b"\x00\x00")


SUCCESS, RECORD, IGNORED, FAILURE = 0x70, 0x71, 0x7E, 0x7F
ALL_TYPES = [1, -16, 127, -17, -129, 40000, -2**31, 2**31, 1.5, True, False, None, "a", "x" * 20, "y" * 300,
             "w" * 17, b"\x00\x01", [1, "two", None], {"k": [1, 2]},
             Struct(0x4E, [7, ["Person"], {"name": "Ann"}]), "日本"]


def serve(conn):
    requests = Requests(conn)
    hs = requests.exact(20)
    if hs is None:
        return
    if hs[:4] != b"\x60\x60\xb0\x17" or hs[4:] != bytes.fromhex("00000404000003040000020400000005"):
        fail("bad handshake %s" % hs.hex())
    conn.sendall(bytes.fromhex(ARGS.version))
    if ARGS.version == "00000000":
        return
    failed = False
    while True:
        requests.begin()
        msg = read_message(requests)
        if msg is None:
            requests.end()
            return
        if not isinstance(msg, Struct):
            fail("message is not a structure")
            return
        if msg.tag == 0x01:
            extra = msg.fields[0]
            if extra.get("scheme") != "basic" or extra.get("user_agent") != "ZZulvar/1.0":
                fail("bad HELLO %r" % (extra,))
            log("HELLO " + str(extra.get("principal")))
            if extra.get("principal") == ARGS.user and extra.get("credentials") == ARGS.password:
                send(conn, SUCCESS, {"server": "Neo4j/4.4.0", "connection_id": "bolt-1"})
            else:
                send(conn, FAILURE, {"code": "Neo.ClientError.Security.Unauthorized",
                                     "message": "The client is unauthorized due to authentication failure."})
        elif msg.tag == 0x02:
            log("GOODBYE")
            requests.end()
            return
        elif msg.tag == 0x0F:
            log("RESET")
            failed = False
            send(conn, SUCCESS, {})
        elif msg.tag == 0x10:
            statement, params, extra = msg.fields
            log("RUN %s db=%s params=%r" % (statement[:40], extra.get("db"), sorted(params.items())))
            if extra != {"db": ARGS.db}:
                fail("RUN extra %r" % (extra,))
            pull = read_message(requests)
            if not isinstance(pull, Struct) or pull.tag != 0x3F or pull.fields != [{"n": -1}]:
                fail("RUN not followed by PULL {n: -1}")
            log("PULL")
            if failed:
                send(conn, IGNORED)
                send(conn, IGNORED)
                continue
            if statement.startswith("BAD"):
                failed = True
                send(conn, FAILURE, {"code": "Neo.ClientError.Statement.SyntaxError",
                                     "message": "Invalid input 'BAD'"})
                send(conn, IGNORED)
                continue
            if statement == "RETURN all types":
                send(conn, SUCCESS, {"fields": ["c%d" % i for i in range(len(ALL_TYPES))], "t_first": 1})
                send(conn, RECORD, ALL_TYPES)
                send(conn, SUCCESS, {"type": "r", "t_last": 0})
            elif statement == "RETURN big":
                send(conn, SUCCESS, {"fields": ["big"]})
                send(conn, RECORD, ["b" * 70000])
                send(conn, SUCCESS, {})
            elif statement.startswith("CALL db.labels() YIELD label RETURN label LIMIT "):
                send(conn, SUCCESS, {"fields": ["label"]})
                for label in LABELS[:int(statement.rsplit(" ", 1)[1])]:
                    send(conn, RECORD, [label])
                send(conn, SUCCESS, {})
            elif statement.startswith("RETURN rows "):
                send(conn, SUCCESS, {"fields": ["n", "s"]})
                for i in range(int(statement.split()[2])):
                    send(conn, RECORD, [i, "r%d" % i])
                send(conn, SUCCESS, {})
            elif statement == "PULLFAIL":
                send(conn, SUCCESS, {"fields": ["x"]})
                send(conn, FAILURE, {"code": "Neo.TransientError.General.OutOfMemoryError", "message": "oom"})
            elif statement == "CORRUPTRECORD":
                send(conn, SUCCESS, {"fields": ["x"]})
                send_raw(conn, b"\xb1\x71\x91\xd0\x50ab")
            elif statement == "NOFIELDS":
                send(conn, SUCCESS, {})
                send(conn, RECORD, [1, 2, 3])
                send(conn, SUCCESS, {})
            elif statement == "EMPTYMSG":
                send(conn, SUCCESS, {"fields": ["x"]})
                conn.sendall(b"\x00\x00")
            else:
                send(conn, SUCCESS, {"fields": ["n", "s", "z"]})
                send(conn, RECORD, [1, "a", None])
                send(conn, SUCCESS, {})
        else:
            fail("unexpected message tag %02x" % msg.tag)
            return


if __name__ == "__main__":
    peer_common.serve_forever("bolt_peer", serve)
