"""Scripted HTTP/2-over-TLS peer (python3-h2) for what no real server does.

Usage: h2_peer.py CERT_CHAIN KEY [noalpn]. Listens on a free port of
127.0.0.1 and prints it as its first line; serves every connection in a
thread of its own. Each request's path chooses the behaviour:

/ok               200, content-length 5, "hello"
/rst-after-head   200 head, then RST_STREAM(NO_ERROR)
/rst-before-head  RST_STREAM(INTERNAL_ERROR) without a head
/goaway           GOAWAY(NO_ERROR) naming this stream as the last one
/short            content-length 10, 7 bytes, END_STREAM
/103              103 with a link header, then 200 "done"
/push             PUSH_PROMISE of /pushed with part of its answer, then 200 "main"
/big              200, content-length 60000 and its bytes in frames of 10000,
                  the stream left open
/headers          200 whose body lists the request's fields, one per line
/hsts             200 with strict-transport-security: max-age=600
/bad-frame        200 head, then a DATA frame on stream 0 (raw bytes)
/huge-frame       200 head, then a frame header announcing 16385 bytes
/die              the connection is closed at once, nothing answered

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

cert, key = sys.argv[1], sys.argv[2]
noalpn = sys.argv[3:] == ["noalpn"]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
if not noalpn:
    ctx.set_alpn_protocols(["h2"])


def log(*words):
    print(*words, flush=True)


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
        promised = c.get_next_available_stream_id()
        c.push_stream(sid, promised, [(":method", "GET"), (":scheme", "https"), (":authority", "localhost"),
                                      (":path", "/pushed")])
        # The pushed stream stays open, so the client's reset is reported.
        c.send_headers(promised, [(":status", "200"), ("content-length", "12")])
        c.send_data(promised, b"pushed")
        c.send_headers(sid, [(":status", "200"), ("content-length", "4")])
        c.send_data(sid, b"main", end_stream=True)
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
            for ev in c.receive_data(data):
                if isinstance(ev, h2.events.RequestReceived):
                    raw += answer(c, ev.stream_id, ev.headers)
                elif isinstance(ev, h2.events.ConnectionTerminated):
                    log("GOAWAY", int(ev.error_code))
                elif isinstance(ev, h2.events.StreamReset):
                    log("RST", ev.stream_id, int(ev.error_code))
                elif isinstance(ev, h2.events.DataReceived):
                    c.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
            out = c.data_to_send() + raw
            if out:
                conn.sendall(out)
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
