#!/usr/bin/env python3
"""An attacker on the path between a TLS client and its server, for the
downgrade tests.

Usage: tls_downgrade_proxy.py MODE TARGET_PORT. Prints its port, then serves
connections one after another until killed. Each connection's first record is
read: a ClientHello that offers TLS 1.3 (supported_versions lists 0x0304) is
stopped as MODE says, printing "stopped a TLS 1.3 hello":
  drop     the connection is closed unanswered
  refuse   a forged protocol_version alert, then the connection is closed
Any other first record goes on to 127.0.0.1:TARGET_PORT and the connection
is relayed, printing "relayed"; a relayed ClientHello that lists
TLS_FALLBACK_SCSV also prints "scsv".
"""
import socket
import struct
import sys

from tcp_relay import relay


def read_record(sock):
    data = b""
    while len(data) < 5 or len(data) < 5 + struct.unpack(">H", data[3:5])[0]:
        more = sock.recv(65536)
        if not more:
            return None
        data += more
    return data


def hello_facts(record):
    """(offers TLS 1.3, lists TLS_FALLBACK_SCSV) of a ClientHello record."""
    body = record[9:]
    pos = 34
    pos += 1 + body[pos]
    n = struct.unpack(">H", body[pos:pos + 2])[0]
    suites = [struct.unpack(">H", body[pos + 2 + i:pos + 4 + i])[0] for i in range(0, n, 2)]
    pos += 2 + n
    pos += 1 + body[pos]
    end = pos + 2 + struct.unpack(">H", body[pos:pos + 2])[0] if pos + 2 <= len(body) else pos
    pos += 2
    tls13 = False
    while pos + 4 <= end:
        kind, length = struct.unpack(">HH", body[pos:pos + 4])
        data = body[pos + 4:pos + 4 + length]
        if kind == 43:
            versions = [struct.unpack(">H", data[1 + i:3 + i])[0] for i in range(0, data[0], 2)]
            tls13 = 0x0304 in versions
        pos += 4 + length
    return tls13, 0x5600 in suites


def main():
    mode, target = sys.argv[1], int(sys.argv[2])
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(4)
    print(srv.getsockname()[1], flush=True)
    while True:
        c, _ = srv.accept()
        try:
            record = read_record(c)
            if record is None:
                continue
            tls13, scsv = hello_facts(record) if record[0] == 22 else (False, False)
            if tls13:
                print("stopped a TLS 1.3 hello", flush=True)
                if mode == "refuse":
                    c.sendall(bytes([21, 3, 3, 0, 2, 2, 70]))
                continue
            print("relayed", flush=True)
            if scsv:
                print("scsv", flush=True)
            t = socket.create_connection(("127.0.0.1", target))
            t.sendall(record)
            relay(c, t)
            t.close()
        except (ConnectionError, IndexError, struct.error):
            pass
        finally:
            c.close()


if __name__ == "__main__":
    main()
