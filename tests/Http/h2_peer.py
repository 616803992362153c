"""Scripted HTTP/2-over-TLS peer (python3-h2) for what no real server does.

Usage: h2_peer.py CERT_CHAIN KEY [noalpn]. Listens on a free port of
127.0.0.1 and prints it as its first line; serves every connection in a
thread of its own. Each request's path chooses the behaviour:

/ok               200, content-length 5, "hello"
/rst-after-head   200 head, then RST_STREAM(NO_ERROR)
/rst-before-head  RST_STREAM(INTERNAL_ERROR) without a head
/rst0-before-head RST_STREAM(NO_ERROR) without a head
/no-status        a head of content-length 0 alone, END_STREAM
/bad-status       a head of :status abc, END_STREAM
/no-status-open   a head of content-length 0 alone, the stream left open
/103-no-status    103, then a head of content-length 0 alone, END_STREAM
/long             200, content-length 3, then 5 bytes and END_STREAM
/trailer-status   200, content-length 2, "ok", then trailers holding
                  :status abc, END_STREAM
/goaway           GOAWAY(NO_ERROR) naming this stream as the last one
/short            content-length 10, 7 bytes, END_STREAM
/103              103 with a link header, then 200 "done"
/push             a PUSH_PROMISE (raw bytes: the client turned push off, so
                  h2 would not send one), then nothing
/big              200, content-length 60000 and its bytes in frames of 10000,
                  the stream left open
/over             200, content-length 60000, one DATA frame of 10000 bytes,
                  the stream left open (the client has read all that was sent
                  when it gives up, so its reset is never lost to a TCP reset)
/ping-flood       10001 PING frames, /settings-flood 10001 empty SETTINGS
                  frames (one past what the client answers while no stream
                  moves), sent raw while a thread reads the client's answers
                  raw until its GOAWAY
/headers          200 whose body lists the request's fields, one per line
/hsts             200 with strict-transport-security: max-age=600
/bad-frame        200 head, then a DATA frame on stream 0 (raw bytes)
/huge-frame       200 head, then a frame header announcing 16385 bytes
/die              the connection is closed at once, nothing answered
/bad-length       200 with content-length -5 and no body
/cut-body         200, content-length 10 and 3 bytes, then close_notify
/unknown-flood, /priority-flood, /empty-data-flood, /endless-headers:
                  a 200 head (none for the last), then 2000 frames of an
                  unknown type, PRIORITY frames, empty DATA frames on the
                  stream, or a HEADERS without END_HEADERS and CONTINUATION
                  frames without it, then close_notify

With "noalpn" the TLS server selects no ALPN protocol and still speaks h2.
Every RST_STREAM the client sends is printed as "RST stream code", every
GOAWAY as "GOAWAY code".
"""
import socket
import ssl
import sys
import threading

import h2.config
import h2.connection
import h2.errors
import h2.events
import hyperframe.frame

cert, key = sys.argv[1], sys.argv[2]
noalpn = sys.argv[3:] == ["noalpn"]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
if not noalpn:
    ctx.set_alpn_protocols(["h2"])


def log(*words):
    # The runner may stop reading once it has the port.
    try:
        print(*words, flush=True)
    except OSError:
        pass


RAW = "raw"
CLOSE = "close"


class RawReader:
    """Reads the client's frames raw, printing its GOAWAY; the rest of what
    it says (acknowledgements, window updates) is dropped."""

    def __init__(self, conn):
        self.conn, self.data, self.done = conn, b"", False

    def read(self, block):
        """One read (none waiting unless block); False at the end."""
        self.conn.setblocking(block)
        try:
            more = self.conn.recv(65536)
        except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
            return True
        except (ssl.SSLError, OSError):
            return False
        finally:
            self.conn.setblocking(True)
        if not more:
            return False
        self.data += more
        while len(self.data) >= 9:
            frame, length = hyperframe.frame.Frame.parse_frame_header(memoryview(self.data[:9]))
            if len(self.data) < 9 + length:
                break
            frame.parse_body(memoryview(self.data[9:9 + length]))
            self.data = self.data[9 + length:]
            if isinstance(frame, hyperframe.frame.GoAwayFrame):
                log("GOAWAY", frame.error_code)
                self.done = True
        return not self.done


def flood_then_goaway(conn, first, frame, count):
    """Sends first and count copies of frame in pieces, reading what the
    client answers in between so neither side waits on a full socket; the
    client has read all of it when it ends the connection, so its GOAWAY is
    not lost to a TCP reset."""
    reader = RawReader(conn)
    conn.sendall(first)
    for at in range(0, count, 100):
        conn.sendall(frame * min(100, count - at))
        if not reader.read(False):
            return
    while reader.read(True):
        pass


def answer(c, sid, headers):
    """Queues the answer in c; returns raw bytes to send after it."""
    path = dict(headers).get(":path", "")
    if path == "/ok":
        c.send_headers(sid, [(":status", "200"), ("content-length", "5")])
        c.send_data(sid, b"hello", end_stream=True)
    elif path == "/rst-after-head":
        c.send_headers(sid, [(":status", "200")])
        c.reset_stream(sid, h2.errors.ErrorCodes.NO_ERROR)
    elif path == "/rst-before-head":
        c.reset_stream(sid, h2.errors.ErrorCodes.INTERNAL_ERROR)
    elif path == "/rst0-before-head":
        c.reset_stream(sid, h2.errors.ErrorCodes.NO_ERROR)
    elif path in ("/no-status", "/bad-status", "/no-status-open", "/103-no-status"):
        if path == "/103-no-status":
            c.send_headers(sid, [(":status", "103"), ("link", "</style.css>; rel=preload")])
        head = [(":status", "abc")] if path == "/bad-status" else [("content-length", "0")]
        c.send_headers(sid, head, end_stream=path != "/no-status-open")
    elif path == "/long":
        c.send_headers(sid, [(":status", "200"), ("content-length", "3")])
        c.send_data(sid, b"hello", end_stream=True)
    elif path == "/trailer-status":
        c.send_headers(sid, [(":status", "200"), ("content-length", "2")])
        c.send_data(sid, b"ok")
        c.send_headers(sid, [(":status", "abc")], end_stream=True)
    elif path == "/goaway":
        c.close_connection(error_code=0, last_stream_id=sid)
    elif path == "/short":
        c.send_headers(sid, [(":status", "200"), ("content-length", "10")])
        c.send_data(sid, b"1234567", end_stream=True)
    elif path == "/103":
        c.send_headers(sid, [(":status", "103"), ("link", "</style.css>; rel=preload")])
        c.send_headers(sid, [(":status", "200"), ("content-length", "4")])
        c.send_data(sid, b"done", end_stream=True)
    elif path == "/push":
        # Promised stream 2; the block is one static-table field (:method GET).
        return b"\x00\x00\x05\x05\x04" + sid.to_bytes(4, "big") + b"\x00\x00\x00\x02\x82"
    elif path == "/over":
        c.send_headers(sid, [(":status", "200"), ("content-length", "60000")])
        c.send_data(sid, b"o" * 10000)
    elif path == "/ping-flood":
        return RAW, b"\x00\x00\x08\x06\x00\x00\x00\x00\x00" + b"12345678", 10001
    elif path == "/settings-flood":
        return RAW, b"\x00\x00\x00\x04\x00\x00\x00\x00\x00", 10001
    elif path == "/big":
        c.send_headers(sid, [(":status", "200"), ("content-length", "60000")])
        for i in range(6):  # no END_STREAM: the client's reset is reported
            c.send_data(sid, bytes([65 + i]) * 10000)
    elif path == "/headers":
        body = "".join("%s: %s\n" % (k, v) for k, v in headers).encode()
        c.send_headers(sid, [(":status", "200"), ("content-length", str(len(body)))])
        c.send_data(sid, body, end_stream=True)
    elif path == "/hsts":
        c.send_headers(sid, [(":status", "200"), ("strict-transport-security", "max-age=600"),
                             ("content-length", "0")], end_stream=True)
    elif path == "/die":
        raise ConnectionAbortedError("closed on request")
    elif path == "/bad-length":
        c.send_headers(sid, [(":status", "200"), ("content-length", "-5")], end_stream=True)
    elif path == "/cut-body":
        c.send_headers(sid, [(":status", "200"), ("content-length", "10")])
        c.send_data(sid, b"abc")
        return CLOSE, b""
    elif path in ("/unknown-flood", "/priority-flood", "/empty-data-flood"):
        c.send_headers(sid, [(":status", "200")])
        frame = {"/unknown-flood": b"\x00\x00\x00\xfa\x00\x00\x00\x00\x00",
                 "/priority-flood": b"\x00\x00\x05\x02\x00" + sid.to_bytes(4, "big") + b"\x00\x00\x00\x00\x10",
                 "/empty-data-flood": b"\x00\x00\x00\x00\x00" + sid.to_bytes(4, "big")}[path]
        return CLOSE, frame * 2000
    elif path == "/endless-headers":
        # HEADERS holding :status 200 (static index 8), END_HEADERS never set.
        block = b"\x00\x00\x01\x01\x00" + sid.to_bytes(4, "big") + b"\x88"
        return CLOSE, block + (b"\x00\x00\x00\x09\x00" + sid.to_bytes(4, "big")) * 2000
    elif path == "/bad-frame":
        c.send_headers(sid, [(":status", "200")])
        return b"\x00\x00\x01\x00\x00\x00\x00\x00\x00x"
    elif path == "/huge-frame":
        c.send_headers(sid, [(":status", "200")])
        return b"\x00\x40\x01\x00\x00" + sid.to_bytes(4, "big") + b"z" * 16385
    else:
        c.send_headers(sid, [(":status", "404"), ("content-length", "0")], end_stream=True)
    return b""


def serve(raw):
    try:
        conn = ctx.wrap_socket(raw, server_side=True)
    except (ssl.SSLError, OSError):
        raw.close()
        return
    config = h2.config.H2Configuration(client_side=False, validate_outbound_headers=False,
                                       header_encoding="utf-8")
    c = h2.connection.H2Connection(config)
    c.initiate_connection()
    conn.sendall(c.data_to_send())
    try:
        while True:
            try:
                data = conn.recv(65536)
            except (ssl.SSLEOFError, ConnectionResetError):
                break  # the client may drop the connection without close_notify
            if not data:
                break
            raw = b""
            flood = None
            close = False
            for ev in c.receive_data(data):
                if isinstance(ev, h2.events.RequestReceived):
                    got = answer(c, ev.stream_id, ev.headers)
                    if isinstance(got, tuple) and got[0] == CLOSE:
                        close = True
                        raw += got[1]
                    elif isinstance(got, tuple):
                        flood = got
                    else:
                        raw += got
                elif isinstance(ev, h2.events.ConnectionTerminated):
                    log("GOAWAY", int(ev.error_code))
                elif isinstance(ev, h2.events.StreamReset):
                    log("RST", ev.stream_id, int(ev.error_code))
                elif isinstance(ev, h2.events.DataReceived):
                    c.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
            out = c.data_to_send() + raw
            if flood:
                flood_then_goaway(conn, out, flood[1], flood[2])
                break
            if out:
                conn.sendall(out)
            if close:
                try:
                    conn.unwrap()  # close_notify: the connection ends cleanly mid-stream
                except (ssl.SSLError, OSError):
                    pass
                break
    except ConnectionAbortedError:
        pass
    except Exception as e:  # the client under test misbehaved: say so
        # (after a GOAWAY of ours, h2 refuses even the client's legal frames)
        if c.state_machine.state != h2.connection.ConnectionState.CLOSED:
            log("ERROR", type(e).__name__, e)
    finally:
        conn.close()


srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", 0))
srv.listen(16)
log(srv.getsockname()[1])
while True:
    s, _ = srv.accept()
    threading.Thread(target=serve, args=(s,), daemon=True).start()
