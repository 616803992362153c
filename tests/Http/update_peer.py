#!/usr/bin/python3
"""Update-site peer: an HTTPS server on 127.0.0.1 (a free port, printed as the
first line; a line CONN per accepted connection) answering the update check and ranged downloads.

usage: update_peer.py CERT_CHAIN KEY

GET /api/v1/update/check?...&build=N answers by N (see ANSWERS and the special
builds below); GET /dl/CASE serves a 2000-byte file in the ways the download
tests need. Every request prints one line:
REQ <method> <target> | <User-Agent> | <Accept> | <Connection> | <Range> | <If-Range>
A line "release" on standard input lets the held answer (build 70000) go.
Build 60000 drips a 1000-byte body a byte every 0.2 s; build 61000 starts a
chain of redirects, each answered after 1 s.
"""
import http.server
import json
import ssl
import sys
import threading

cert, key = sys.argv[1], sys.argv[2]
FILE = bytes(i % 251 for i in range(2000))
released = threading.Event()

ANSWERS = {  # current build -> (status, body object or raw bytes)
    "10000": (200, {"version": "v1.2.0", "build": 10200, "download_url": "https://localhost/dl",
                    "notes": "say \"hi\"\nnext\x01"}),
    "20000": (200, {"latest_version": "1.0.1", "latest_build": 10001, "url": "http://insecure.example/dl"}),
    "20001": (200, {"version": "V5.0.0", "build": 50000, "download_url": "https://user@evil.example/dl",
                    "changelog": "c"}),
    "20002": (200, {"version": "", "latest_version": "3.0.0", "build": 0, "latest_build": 1e300,
                    "url": "https://localhost/x"}),
    "20003": (200, b"\xef\xbb\xbf" + json.dumps({"version": "4.0.0", "build": -7, "notes": "bad \xff\xfe utf"},
                                              ensure_ascii=False).encode("latin-1")),
    "20004": (200, b"{\"version\":\"9\",\"build\":1e400, broken"),
    "40000": (200, {"version": "9.0.0", "notes": "x" * 70000}),
}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_request(self):
        h = self.headers
        print("REQ", self.command, self.path, "|", h.get("User-Agent"), "|", h.get("Accept"), "|", h.get("Connection"), "|",
              h.get("Range"), "|", h.get("If-Range"), flush=True)

    def reply(self, status, body, headers=()):
        self.send_response_only(status)
        for k, v in headers:
            self.send_header(k, v)
        if not any(k == "Content-Length" for k, _ in headers):
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self.log_request()
        if self.path.startswith("/dl/"):
            return self.download(self.path[4:])
        query = self.path.split("?", 1)[1] if "?" in self.path else ""
        q = dict(p.split("=", 1) for p in query.split("&") if "=" in p)
        build = q.get("build", "")
        if build in ("30000", "30404"):  # announced longer than sent, then closed
            self.reply(int(build[2:]) if build == "30404" else 200, b'{"version":"9.9.9"', [("Content-Length", "100")])
            self.close_connection = True
            return
        if build == "60000":  # a head, then the body a byte at a time, slowly
            self.send_response_only(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            for _ in range(1000):
                if self.wait_for_client_gone(0.2):
                    break
                self.wfile.write(b" ")
                self.wfile.flush()
            self.close_connection = True
            return
        if build.startswith("61"):  # 610NN: hop NN of a chain of slow redirects
            hop = int(build[3:] or "0")
            self.wait_for_client_gone(1.0)
            return self.reply(302, b"", [("Location", "/api/v1/update/check?build=610%02d" % (hop + 1))])
        if build == "50000":  # never answers; waits for the client to go
            self.rfile.read(1)
            self.close_connection = True
            return
        if build == "70000":  # answers once released
            released.wait(60)
            return self.reply(200, b'{"version":"7.0.0","build":70001}', [("Content-Type", "application/json")])
        status, obj = ANSWERS.get(build, (404, {"error": "no such app"}))
        body = obj if isinstance(obj, bytes) else json.dumps(obj).encode()
        self.reply(status, body, [("Content-Type", "application/json")])

    def do_POST(self):
        self.log_request()
        n = int(self.headers.get("Content-Length", "0"))
        got = self.rfile.read(n).decode()
        body = json.dumps({"got": got, "type": self.headers.get("Content-Type"), "x": self.headers.get("X-Extra")})
        self.reply(200, body.encode(), [("Content-Type", "application/json")])

    def download(self, case):
        rng = self.headers.get("Range")
        start = int(rng[6:-1]) if rng and rng.startswith("bytes=") and rng.endswith("-") else None
        if case == "range" and start is not None:
            return self.reply(206, FILE[start:], [("Content-Range", "bytes %d-1999/2000" % start), ("ETag", '"v1"')])
        if case == "star" and start is not None:
            return self.reply(206, FILE[start:], [("Content-Range", "bytes %d-1999/*" % start)])
        if case == "badrange":
            return self.reply(206, FILE, [("Content-Range", "bytes 0-1999/2000")])
        if case == "big":
            return self.reply(200, FILE[:600])
        if case == "cut":
            self.reply(200, FILE[:500], [("Content-Length", "2000")])
            self.close_connection = True
            return
        if case == "missing":
            return self.reply(404, b"no such file")
        return self.reply(200, FILE, [("ETag", '"v1"')])

    def wait_for_client_gone(self, seconds):
        """Waits up to seconds; true when the client closed meanwhile."""
        import select
        readable, _, _ = select.select([self.connection], [], [], seconds)
        if not readable:
            return False
        try:
            return self.connection.recv(1) == b""
        except OSError:
            return True

    def log_message(self, *args):
        pass


def stdin_watch():
    for line in sys.stdin:
        if line.strip() == "release":
            released.set()


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def get_request(self):
        # Every connection is reported before its handshake, so a test can
        # tell "no connection" from "a connection that failed".
        conn, addr = self.socket.accept()
        print("CONN", flush=True)
        conn.settimeout(10)
        tls = ctx.wrap_socket(conn, server_side=True)
        tls.settimeout(None)
        return tls, addr

    def handle_error(self, request, client_address):
        pass  # a client that refuses the certificate is expected


srv = Server(("127.0.0.1", 0), Handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
threading.Thread(target=stdin_watch, daemon=True).start()
print(srv.server_address[1], flush=True)
srv.serve_forever()
