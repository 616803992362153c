#!/usr/bin/python3
# A scripted HTTPS peer for the client's TLS path. Prints its port, then
# serves by mode:
#   cut      - answers with a head without length and a body, then closes
#              the TCP connection without close_notify
#   stale    - first connection: one keep-alive answer, then closes; later
#              connections answer normally; logs "accept N" per connection
#   dead     - first connection as stale; every later connection is closed
#              as soon as its request arrived
#   echo     - answers once with the request head as the body (closes)
#   keep     - answers every request of a connection with the request head
#              as the body and a Content-Length, until the client closes
#   big      - answers one request with 20000 bytes of a Content-Length body
#   continue - sends 100 Continue after the head, reads the body (its
#              Content-Length) and answers with it
#   silent   - as continue without the 100
#   final    - answers 417 right after the head, reads nothing more
#   peer     - answers with the client's address as the body
#   head     - answers 200 with Content-Length 500 and no body (for HEAD)
#   close    - reads the request head (or the HTTP/2 preface) and ends the
#              connection with close_notify, nothing answered
#   hang     - reads the request head and answers nothing until the client
#              closes
#   drip     - answers a head announcing 100000 bytes, then one body byte
#              every 100 ms until the client closes
#   client=CA - requires a client certificate issued by the certificates in
#              file CA and answers with "client " and its common name
#   slowread - reads the request 4096 bytes every 50 ms through a small
#              receive buffer, answers nothing, until the client closes
# Usage: tls_http_peer.py MODE CERT KEY CHAIN ("-": none)
import os
import socket
import ssl
import sys
import tempfile
import time

mode, cert, key, chain = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.minimum_version = ssl.TLSVersion.TLSv1_3
with tempfile.NamedTemporaryFile("wb", suffix=".pem", delete=False) as f:
    f.write(open(cert, "rb").read() + (open(chain, "rb").read() if chain != "-" else b""))
ctx.load_cert_chain(f.name, key)
if mode.startswith("client="):
    ctx.verify_mode = ssl.CERT_REQUIRED
    ctx.load_verify_locations(mode[len("client="):])
os.unlink(f.name)
ls = socket.socket()
ls.bind(("127.0.0.1", 0))
ls.listen(8)
print(ls.getsockname()[1], flush=True)


def read_head(c):
    data = b""
    while b"\r\n\r\n" not in data:
        piece = c.recv(4096)
        if not piece:
            return None
        data += piece
    return data


def log(text):
    # The runner may stop reading once it has the port.
    try:
        print(text, flush=True)
    except OSError:
        pass


count = 0
while True:
    raw, _ = ls.accept()
    count += 1
    log("accept %d" % count)
    if mode == "slowread":
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
    try:
        c = ctx.wrap_socket(raw, server_side=True)
    except Exception:
        raw.close()
        continue
    try:
        if mode == "cut":
            read_head(c)
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\npartial body")
            c.close()  # Python sends no close_notify without unwrap
            continue
        if mode == "close":
            read_head(c)
            c.unwrap()
            c.close()
            continue
        if mode == "keep":
            while True:
                head = read_head(c)
                if head is None:
                    break
                c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(head) + head)
            c.close()
            continue
        if mode == "big":
            read_head(c)
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 20000\r\nConnection: close\r\n\r\n" + b"z" * 20000)
            c.unwrap()
            c.close()
            continue
        if mode in ("continue", "silent"):
            head = read_head(c)
            if mode == "continue":
                c.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
            length = 0
            for line in head.split(b"\r\n"):
                if line.lower().startswith(b"content-length:"):
                    length = int(line.split(b":")[1])
            body = head[head.index(b"\r\n\r\n") + 4:]
            while len(body) < length:
                piece = c.recv(65536)
                if not piece:
                    break
                body += piece
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body)
            c.unwrap()
            c.close()
            continue
        if mode == "peer":
            read_head(c)
            addr = c.getpeername()[0].encode()
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(addr) + addr)
            c.unwrap()
            c.close()
            continue
        if mode in ("final", "head"):
            read_head(c)
            c.sendall(b"HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
                      if mode == "final" else b"HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n")
            c.unwrap()
            c.close()
            continue
        if mode.startswith("client="):
            read_head(c)
            subject = dict(item[0] for item in c.getpeercert()["subject"])
            body = b"client " + subject["commonName"].encode()
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body)
            c.unwrap()
            c.close()
            continue
        if mode in ("hang", "drip"):
            read_head(c)
            if mode == "drip":
                c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n")
            c.settimeout(0.1)
            while True:
                try:
                    if not c.recv(1):
                        break
                except socket.timeout:
                    if mode == "drip":
                        c.sendall(b"z")
                except OSError:
                    break
            c.close()
            continue
        if mode == "slowread":
            while c.recv(4096):
                time.sleep(0.05)
            c.close()
            continue
        if mode == "echo":
            head = read_head(c) or b""
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(head) + head)
            c.unwrap()
            c.close()
            continue
        if count == 1 or mode == "stale":
            head = read_head(c)
            if head is None:
                c.close()
                continue
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: keep-alive\r\n\r\nfirst"
                      if count == 1 else b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nlater")
            if count == 1:
                c.close()  # the kept connection dies without notice
            else:
                read_head(c)
                c.close()
            continue
        # dead: the request is read, nothing is answered
        read_head(c)
        c.close()
    except Exception:
        c.close()
