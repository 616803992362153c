#!/usr/bin/python3
"""A small S3 peer for the object-storage tests: path-style buckets and
objects in memory, and every request's AWS Signature Version 4 recomputed
here, independently of the client, from the request as received (hashlib and
hmac only). A request whose signature does not match is answered 403
SignatureDoesNotMatch; one without Authorization is allowed only when the
peer runs with --anonymous.

usage: s3_peer.py ACCESS_KEY SECRET_KEY [--anonymous]
Prints the port on its first line, then serves until stdin closes.
"""
import hashlib
import hmac
import http.server
import sys
import threading
import urllib.parse
from xml.sax.saxutils import escape

ACCESS, SECRET = sys.argv[1], sys.argv[2]
ANONYMOUS = "--anonymous" in sys.argv
buckets = {}
log = []


def uri_encode(s, keep_slash):
    safe = "-._~" + ("/" if keep_slash else "")
    return urllib.parse.quote(s, safe=safe)


def expected_authorization(method, raw_path, headers, body):
    auth = headers.get("Authorization", "")
    parts = dict(p.strip().split("=", 1) for p in auth[len("AWS4-HMAC-SHA256 "):].split(","))
    credential = parts["Credential"].split("/")
    signed = parts["SignedHeaders"].split(";")
    date = headers["X-Amz-Date"]
    path, _, query = raw_path.partition("?")
    canonical_uri = uri_encode(urllib.parse.unquote(path), True)
    pairs = []
    if query:
        for piece in query.split("&"):
            name, _, value = piece.partition("=")
            pairs.append((uri_encode(urllib.parse.unquote(name), False), uri_encode(urllib.parse.unquote(value), False)))
    canonical_query = "&".join("%s=%s" % p for p in sorted(pairs))
    lower = {k.lower(): " ".join(v.strip().split()) for k, v in headers.items()}
    canonical_headers = "".join("%s:%s\n" % (h, lower.get(h, "")) for h in signed)
    payload_hash = hashlib.sha256(body).hexdigest()
    if lower.get("x-amz-content-sha256") != payload_hash:
        return None
    creq = "\n".join([method, canonical_uri, canonical_query, canonical_headers, ";".join(signed), payload_hash])
    scope = "/".join(credential[1:])
    to_sign = "\n".join(["AWS4-HMAC-SHA256", date, scope, hashlib.sha256(creq.encode("latin-1")).hexdigest()])
    key = ("AWS4" + SECRET).encode()
    for part in credential[1:]:
        key = hmac.new(key, part.encode(), hashlib.sha256).digest()
    signature = hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()
    return "AWS4-HMAC-SHA256 Credential=%s/%s, SignedHeaders=%s, Signature=%s" % (
        ACCESS, scope, ";".join(signed), signature)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", headers=(), send_body=True):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if send_body:
            self.wfile.write(body)

    def handle_any(self, method):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if length else b""
        auth = self.headers.get("Authorization")
        if auth is None:
            if not ANONYMOUS:
                return self.reply(403, b"<Error><Code>AccessDenied</Code></Error>")
        elif not auth.startswith("AWS4-HMAC-SHA256 "):
            return self.reply(400, b"<Error><Code>InvalidArgument</Code><Message>Basic</Message></Error>")
        else:
            want = expected_authorization(method, self.path, self.headers, body)
            if want != auth:
                return self.reply(403, b"<Error><Code>SignatureDoesNotMatch</Code></Error>")
        path, _, query = self.path.partition("?")
        parts = urllib.parse.unquote(path).lstrip("/").split("/", 1)
        bucket, key = parts[0], (parts[1] if len(parts) > 1 else "")
        log.append((method, self.path))
        head = method == "HEAD"
        if key == "" and not path.endswith("/"):
            if method == "PUT":
                buckets.setdefault(bucket, {})
                return self.reply(200)
            if method == "DELETE":
                if buckets.get(bucket):
                    return self.reply(409, b"<Error><Code>BucketNotEmpty</Code></Error>")
                buckets.pop(bucket, None)
                return self.reply(204)
        if bucket not in buckets:
            return self.reply(404, b"<Error><Code>NoSuchBucket</Code></Error>", send_body=not head)
        objects = buckets[bucket]
        if key == "" and method == "GET":
            q = urllib.parse.parse_qs(query)
            prefix = q.get("prefix", [""])[0]
            names = sorted(k for k in objects if k.startswith(prefix))[: int(q.get("max-keys", ["1000"])[0])]
            xml = "<ListBucketResult><Name>%s</Name><KeyCount>%d</KeyCount>%s</ListBucketResult>" % (
                escape(bucket), len(names),
                "".join("<Contents><Key>%s</Key><Size>%d</Size></Contents>" % (escape(n), len(objects[n]))
                        for n in names))
            return self.reply(200, xml.encode(), [("Content-Type", "application/xml")])
        if method == "PUT":
            objects[key] = body
            return self.reply(200, headers=[("ETag", '"%s"' % hashlib.md5(body).hexdigest())])
        if key not in objects:
            return self.reply(404, b"<Error><Code>NoSuchKey</Code></Error>", send_body=not head)
        if method in ("GET", "HEAD"):
            return self.reply(200, objects[key], [("Content-Type", "text/plain"), ("ETag", '"x"')], send_body=not head)
        if method == "DELETE":
            del objects[key]
            return self.reply(204)
        return self.reply(405)

    def do_GET(self):
        self.handle_any("GET")

    def do_PUT(self):
        self.handle_any("PUT")

    def do_HEAD(self):
        self.handle_any("HEAD")

    def do_DELETE(self):
        self.handle_any("DELETE")


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
sys.stdin.read()
server.shutdown()
