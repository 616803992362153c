#!/usr/bin/env python3
"""A scripted HTTP CONNECT proxy for the TLS client's tests.

Usage: tls_proxy_peer.py MODE TARGET_PORT. Prints its port, takes one
connection, prints the request head it read (repr) and answers by MODE:
  tunnel   "HTTP/1.1 200 Connection established" and, in the same send, a
           TLS warning alert record as if from the server; then relays
           bytes to 127.0.0.1:TARGET_PORT
  http2    "HTTP/2 200" then relays
  long     1024 bytes without a blank line
  silent   nothing (the client times out)
  deny     "HTTP/1.1 407 Proxy Authentication Required"
"""
import socket
import sys

from tcp_relay import relay


def main():
    mode, target = sys.argv[1], int(sys.argv[2])
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    print(srv.getsockname()[1], flush=True)
    c, _ = srv.accept()
    head = b""
    while b"\r\n\r\n" not in head:
        d = c.recv(4096)
        if not d:
            return 0
        head += d
    print("REQUEST", repr(head), flush=True)
    if mode == "silent":
        c.recv(1)
        return 0
    if mode == "long":
        c.sendall(b"HTTP/1.1 200 OK\r\n" + b"X" * 1100)
        c.recv(1)
        return 0
    if mode == "deny":
        c.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n")
        return 0
    up = socket.create_connection(("127.0.0.1", target))
    if mode == "http2":
        c.sendall(b"HTTP/2 200\r\n\r\n")
    else:
        # user_canceled at warning level: the client skips it.
        c.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n" + bytes([21, 3, 3, 0, 2, 1, 90]))
    relay(c, up)
    return 0


if __name__ == "__main__":
    sys.exit(main())
