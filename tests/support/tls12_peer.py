#!/usr/bin/env python3
"""A scripted TLS 1.2 server for the TLS client's fallback tests.

Usage: tls12_peer.py CASE PKI_DIR. Prints its port, takes one connection and
runs ECDHE-ECDSA-AES128-GCM-SHA256 with the test PKI's leaf-p256, changed
by CASE:
  honest        the full handshake, then "hello tls12\\n" and close_notify
  alerts4       four warning alerts before the ChangeCipherSpec (passes)
  alerts5       five (the client gives up)
  finished41    a server Finished record of 41 bytes
  group29       ServerKeyExchange for group 29 (X25519)
  curvetype1    ServerKeyExchange with curve_type 1
  rsasuite      suite 0xC02F (RSA) with the ECDSA-signed key exchange
  clientclose   "hello tls12\n" and then the client's close_notify must come
  overflow      after the handshake, a record of 16385 plaintext bytes
  ccs-after     after the handshake, a ChangeCipherSpec record
                (these two print the client's alert: "client alert N")
Exits 0 unless the client's own messages were wrong.
"""
import hashlib
import hmac
import os
import socket
import struct
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def prf(secret, label, seed, n):
    seed = label + seed
    out, a = b"", seed
    while len(out) < n:
        a = hmac.new(secret, a, hashlib.sha256).digest()
        out += hmac.new(secret, a + seed, hashlib.sha256).digest()
    return out[:n]


class Conn:
    def __init__(self, s):
        self.s, self.buf = s, b""

    def take(self, n):
        while len(self.buf) < n:
            d = self.s.recv(65536)
            if not d:
                raise ConnectionError("closed")
            self.buf += d
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def record(self):
        h = self.take(5)
        return h[0], self.take(struct.unpack(">H", h[3:5])[0])


def hs(t, body):
    return bytes([t]) + len(body).to_bytes(3, "big") + body


def rec(t, body):
    return bytes([t, 3, 3]) + struct.pack(">H", len(body)) + body


def main():
    case, pki = sys.argv[1], sys.argv[2]
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    print(srv.getsockname()[1], flush=True)
    sock, _ = srv.accept()
    sock.settimeout(10)
    c = Conn(sock)
    try:
        t, ch = c.record()
        while len(ch) < 4 or len(ch) < 4 + int.from_bytes(ch[1:4], "big"):
            ch += c.record()[1]
        if t != 22 or ch[0] != 1:
            print("peer: no ClientHello", file=sys.stderr)
            return 1
        client_random = ch[6:38]
        server_random = os.urandom(32)
        suite = 0xC02F if case == "rsasuite" else 0xC02B
        sh = hs(2, b"\x03\x03" + server_random + b"\x00" + struct.pack(">H", suite) + b"\x00")
        ders = [x509.load_pem_x509_certificate(open(f"{pki}/{n}.pem", "rb").read())
                .public_bytes(serialization.Encoding.DER) for n in ("leaf-p256", "int")]
        lst = b"".join(len(d).to_bytes(3, "big") + d for d in ders)
        cert = hs(11, len(lst).to_bytes(3, "big") + lst)
        key = serialization.load_pem_private_key(open(f"{pki}/leaf-p256.key", "rb").read(), None)
        eph = ec.generate_private_key(ec.SECP256R1())
        point = eph.public_key().public_bytes(serialization.Encoding.X962,
                                              serialization.PublicFormat.UncompressedPoint)
        group = 29 if case == "group29" else 23
        ctype = 1 if case == "curvetype1" else 3
        params = bytes([ctype]) + struct.pack(">H", group) + bytes([len(point)]) + point
        sig = key.sign(client_random + server_random + params, ec.ECDSA(hashes.SHA256()))
        ske = hs(12, params + b"\x04\x03" + struct.pack(">H", len(sig)) + sig)
        done = hs(14, b"")
        flight = sh + cert + ske + done
        sock.sendall(rec(22, flight))
        transcript = ch + flight
        # The client's flight.
        t, body = c.record()
        if t != 22 or body[0] != 16:
            return 0  # the client refused the flight
        transcript += body
        peer = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), body[5:5 + body[4]])
        pre = eph.exchange(ec.ECDH(), peer)
        master = prf(pre, b"master secret", client_random + server_random, 48)
        kb = prf(master, b"key expansion", server_random + client_random, 40)
        ckey, skey, civ, siv = kb[0:16], kb[16:32], kb[32:36], kb[36:40]
        t, body = c.record()
        if (t, body) != (20, b"\x01"):
            print("peer: no ChangeCipherSpec", file=sys.stderr)
            return 1
        t, body = c.record()
        aad = struct.pack(">QBHH", 0, 22, 0x0303, len(body) - 24)
        fin = AESGCM(ckey).decrypt(civ + body[:8], body[8:], aad)
        want = prf(master, b"client finished", hashlib.sha256(transcript).digest(), 12)
        if fin != hs(20, want):
            print("peer: wrong client Finished", file=sys.stderr)
            return 1
        transcript += fin
        alerts = {"alerts4": 4, "alerts5": 5}.get(case, 0)
        out = b"".join(rec(21, b"\x01\x5a") for _ in range(alerts))
        out += rec(20, b"\x01")
        plain = hs(20, prf(master, b"server finished", hashlib.sha256(transcript).digest(), 12))
        if case == "finished41":
            plain += b"\x00"
        seq = 0

        def seal(t, data):
            nonlocal seq
            explicit = struct.pack(">Q", seq)
            aad = struct.pack(">QBHH", seq, t, 0x0303, len(data))
            seq += 1
            return rec(t, explicit + AESGCM(skey).encrypt(siv + explicit, data, aad))

        out += seal(22, plain)
        sock.sendall(out)
        if case == "clientclose":
            sock.sendall(seal(23, b"hello tls12\n"))
            # The client's close_notify, sealed under its write sequence 1.
            try:
                t, body = c.record()
            except (ConnectionError, socket.timeout):
                t, body = 0, b""
            aad = struct.pack(">QBHH", 1, 21, 0x0303, 2)
            if t != 21 or len(body) != 26 or AESGCM(ckey).decrypt(civ + body[:8], body[8:], aad) != b"\x01\x00":
                print("peer: no close_notify from the client", file=sys.stderr)
                return 1
        if case in ("overflow", "ccs-after"):
            sock.sendall(seal(23, bytes(16385)) if case == "overflow" else rec(20, b"\x01"))
            try:
                t, body = c.record()
            except (ConnectionError, socket.timeout):
                t, body = 0, b""
            if t == 21 and len(body) == 26:
                aad = struct.pack(">QBHH", 1, 21, 0x0303, 2)
                print("client alert %d" % AESGCM(ckey).decrypt(civ + body[:8], body[8:], aad)[1], flush=True)
        if case in ("honest", "alerts4"):
            sock.sendall(seal(23, b"hello tls12\n") + seal(21, b"\x01\x00"))
            try:
                while c.record():
                    pass
            except (ConnectionError, socket.timeout):
                pass
    except (ConnectionError, socket.timeout, OSError):
        pass
    finally:
        sock.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
