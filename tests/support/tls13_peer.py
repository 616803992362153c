#!/usr/bin/python3
"""Scripted TLS 1.3 server for what no real peer does.

Usage: tls13_peer.py CASE PKI_DIR [LEAF]
Listens on 127.0.0.1 on a free port, prints the port as its first line, serves
one connection, then exits: 0 when the connection went as the case expects on
the server side, 1 otherwise (a reason on standard error).

It speaks TLS 1.3 (RFC 8446) from its own key schedule over the cryptography
package: X25519, P-256 and the hybrid X25519MLKEM768 group (its ML-KEM-768 half from
the node script named by ZTLS_MLKEM_NODE, else from the package where it has
one); AES-GCM and ChaCha20-Poly1305. The CASE names a
deviation (see CASES below); "honest" is a plain server that answers the
client's first application record with "hello from the scripted server\\n"
and then closes with close_notify.
"""
import hashlib
import hmac
import os
import socket
import struct
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, padding, rsa, x25519
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305

try:
    from cryptography.hazmat.primitives.asymmetric import mlkem
except ImportError:  # Debian's cryptography 38 has no ML-KEM
    mlkem = None

CASES = {
    "honest": "a plain handshake, one answer, close_notify",
    "hybrid": "select X25519MLKEM768",
    "p256": "select secp256r1",
    "hrr": "answer with a HelloRetryRequest for secp256r1 (offered as a share); a second ClientHello is a failure",
    "hrr-x448": "a HelloRetryRequest for x448, a group the client never offers",
    "hrr-cookie": "a HelloRetryRequest with a cookie and no key_share",
    "hrr-bad-share": "a HelloRetryRequest whose key_share is 3 bytes",
    "suite-not-offered": "select a TLS 1.3 suite the client did not offer",
    "psk-not-offered": "a pre_shared_key in the ServerHello without an offer",
    "cert-before-cr": "Certificate before CertificateRequest",
    "cv-without-cert": "CertificateVerify without Certificate",
    "no-cert": "neither Certificate nor CertificateVerify",
    "two-ee": "a second EncryptedExtensions",
    "ccs": "ChangeCipherSpec records between the ServerHello and the flight",
    "split": "the flight cut into 7-byte records, the ServerHello into 2",
    "alpn-not-offered": "an ALPN reply naming a protocol not offered",
    "alpn-h2": "an ALPN reply selecting h2",
    "ed25519-ext": "a P-256 leaf carrying an Ed25519 key in an extension, ed25519 CertificateVerify",
    "cert-request": "a CertificateRequest; the empty client Certificate is checked",
    "user-canceled": "user_canceled alerts in the flight and after it",
    "empty-app": "an empty application record before the answer",
    "keyupdate-2bytes": "a KeyUpdate body of 2 bytes",
    "post-cr": "a post-handshake CertificateRequest",
    "half-ticket": "half a NewSessionTicket, then application data",
    "ticket-in-flight": "a NewSessionTicket in the record of the server Finished, then the honest answer",
    "record-100": "one 100-byte application record",
    "fatal-alert": "a decrypt_error alert after the handshake",
    "overflow-record": "after the handshake, a record whose plaintext is 16385 bytes",
    "ccs-after": "after the handshake, a plaintext ChangeCipherSpec record",
    "keyupdate-requested": "KeyUpdate(update_requested); exactly one KeyUpdate must come back",
    "sh-trailing": "two bytes after the ServerHello's extensions",
    "ccs-02": "a ChangeCipherSpec record holding the byte 2",
    "empty-fragment": "a zero-length encrypted handshake record in the flight",
    "ee-trailing": "a byte after the EncryptedExtensions' extensions",
    "bad-finished": "a server Finished that does not verify",
    "downgrade": "a TLS 1.2 ServerHello whose random ends with the TLS 1.3 downgrade marker",
    "version-refused": "a protocol_version alert; the TLS 1.2 fallback that follows is checked for TLS_FALLBACK_SCSV and refused with inappropriate_fallback",
    "closed": "the connection closed unanswered",
}

HRR_RANDOM = bytes.fromhex("CF21AD74E59A6111BE1D8C021E65B891C2A211167ABB8C5E079E09E2C8A8339C")


class Failure(Exception):
    pass


def u16(v):
    return struct.pack(">H", v)


def u24(v):
    return struct.pack(">I", v)[1:]


def handshake(kind, body):
    return bytes([kind]) + u24(len(body)) + body


def ext(kind, data):
    return u16(kind) + u16(len(data)) + data


class Suite:
    def __init__(self, code):
        self.code = code
        self.hash = hashlib.sha384 if code == 0x1302 else hashlib.sha256
        self.length = 48 if code == 0x1302 else 32
        self.key_length = 16 if code == 0x1301 else 32

    def hkdf_extract(self, salt, ikm):
        return hmac.new(salt or bytes(self.length), ikm, self.hash).digest()

    def expand_label(self, secret, label, context, length):
        full = b"tls13 " + label
        info = u16(length) + bytes([len(full)]) + full + bytes([len(context)]) + context
        out, block, i = b"", b"", 1
        while len(out) < length:
            block = hmac.new(secret, block + info + bytes([i]), self.hash).digest()
            out += block
            i += 1
        return out[:length]

    def derive(self, secret, label, messages):
        return self.expand_label(secret, label, self.hash(messages).digest(), self.length)

    def aead(self, key):
        return ChaCha20Poly1305(key) if self.code == 0x1303 else AESGCM(key)

    def keys(self, secret):
        return (self.expand_label(secret, b"key", b"", self.key_length),
                self.expand_label(secret, b"iv", b"", 12))


class Direction:
    def __init__(self, suite, secret):
        self.suite, self.secret = suite, secret
        self.key, self.iv = suite.keys(secret)
        self.seq = 0

    def nonce(self):
        n = bytearray(self.iv)
        for i, b in enumerate(struct.pack(">Q", self.seq)):
            n[4 + i] ^= b
        self.seq += 1
        return bytes(n)

    def seal(self, content_type, data):
        inner = data + bytes([content_type])
        header = bytes([23, 3, 3]) + u16(len(inner) + 16)
        return header + self.suite.aead(self.key).encrypt(self.nonce(), inner, header)

    def open(self, record):
        plain = self.suite.aead(self.key).decrypt(self.nonce(), record[5:], record[:5])
        plain = plain.rstrip(b"\0")
        return plain[-1], plain[:-1]

    def update(self):
        self.__init__(self.suite, self.suite.expand_label(self.secret, b"traffic upd", b"",
                                                          self.suite.length))


class Conn:
    def __init__(self, sock):
        self.sock, self.buf = sock, b""

    def read_record(self):
        while len(self.buf) < 5 or len(self.buf) < 5 + struct.unpack(">H", self.buf[3:5])[0]:
            data = self.sock.recv(65536)
            if not data:
                return None
            self.buf += data
        n = 5 + struct.unpack(">H", self.buf[3:5])[0]
        record, self.buf = self.buf[:n], self.buf[n:]
        return record

    def send(self, data):
        self.sock.sendall(data)


def parse_client_hello(msg):
    body = msg[4:]
    pos = 2
    random = body[pos:pos + 32]
    pos += 32
    sid = body[pos + 1:pos + 1 + body[pos]]
    pos += 1 + body[pos]
    n = struct.unpack(">H", body[pos:pos + 2])[0]
    suites = [struct.unpack(">H", body[pos + 2 + i:pos + 4 + i])[0] for i in range(0, n, 2)]
    pos += 2 + n
    pos += 1 + body[pos]
    end = pos + 2 + struct.unpack(">H", body[pos:pos + 2])[0]
    pos += 2
    exts = {}
    while pos < end:
        kind, length = struct.unpack(">HH", body[pos:pos + 4])
        exts[kind] = body[pos + 4:pos + 4 + length]
        pos += 4 + length
    shares = {}
    ks = exts.get(51, b"")
    p = 2
    while p < len(ks):
        group, length = struct.unpack(">HH", ks[p:p + 4])
        shares[group] = ks[p + 4:p + 4 + length]
        p += 4 + length
    alpn = []
    a = exts.get(16, b"")
    p = 2
    while p < len(a):
        alpn.append(a[p + 1:p + 1 + a[p]])
        p += 1 + a[p]
    return random, sid, suites, exts, shares, alpn


def load_chain(pki, leaf):
    certs = load_pem_certs(open(os.path.join(pki, leaf + ".chain.pem"), "rb").read())
    key = serialization.load_pem_private_key(open(os.path.join(pki, leaf + ".key"), "rb").read(), None)
    return [c.public_bytes(serialization.Encoding.DER) for c in certs], key


def load_pem_certs(data):
    out, marker = [], b"-----END CERTIFICATE-----"
    for block in data.split(marker)[:-1]:
        out.append(x509.load_pem_x509_certificate(block + marker))
    return out


def ed25519_extension_leaf(pki):
    """A valid P-256 leaf for localhost that also carries an Ed25519 key in a
    non-critical private extension; returns the chain, the P-256 key and the
    Ed25519 key whose public half sits in the extension."""
    import datetime
    from cryptography.x509.oid import NameOID, ExtendedKeyUsageOID
    issuer = x509.load_pem_x509_certificate(open(os.path.join(pki, "int.pem"), "rb").read())
    issuer_key = serialization.load_pem_private_key(open(os.path.join(pki, "int.key"), "rb").read(), None)
    leaf_key = ec.generate_private_key(ec.SECP256R1())
    ed_key = ed25519.Ed25519PrivateKey.generate()
    spki = ed_key.public_key().public_bytes(serialization.Encoding.DER,
                                            serialization.PublicFormat.SubjectPublicKeyInfo)
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")]))
            .issuer_name(issuer.subject)
            .public_key(leaf_key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=30))
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .add_extension(x509.SubjectAlternativeName([x509.DNSName("localhost")]), critical=False)
            .add_extension(x509.UnrecognizedExtension(x509.ObjectIdentifier("1.3.6.1.4.1.55555.1"), spki),
                           critical=False)
            .sign(issuer_key, hashes.SHA384()))
    chain = [cert.public_bytes(serialization.Encoding.DER), issuer.public_bytes(serialization.Encoding.DER)]
    return chain, leaf_key, ed_key


def sign_cv(key, content):
    if isinstance(key, ec.EllipticCurvePrivateKey):
        h = {256: hashes.SHA256(), 384: hashes.SHA384(), 521: hashes.SHA512()}[key.curve.key_size]
        scheme = {256: 0x0403, 384: 0x0503, 521: 0x0603}[key.curve.key_size]
        return scheme, key.sign(content, ec.ECDSA(h))
    if isinstance(key, rsa.RSAPrivateKey):
        return 0x0804, key.sign(content, padding.PSS(padding.MGF1(hashes.SHA256()), 32), hashes.SHA256())
    return 0x0807, key.sign(content)


def report_alert(conn, direction=None):
    """Reads the client's records up to its alert and prints it ("client
    alert N"); an alert under the handshake keys is opened with direction."""
    conn.sock.settimeout(5)
    try:
        while True:
            record = conn.read_record()
            if record is None:
                print("client closed without an alert", flush=True)
                return
            if record[0] == 21:
                print("client alert %d" % record[6], flush=True)
                return
            if record[0] == 23 and direction is not None:
                kind, data = direction.open(record)
                if kind == 21:
                    print("client alert %d" % data[1], flush=True)
                    return
    except socket.timeout:
        print("client sent nothing", flush=True)


def mlkem768_encapsulate(public_key):
    """(shared secret, ciphertext): by the node script named in
    ZTLS_MLKEM_NODE when set, else by the cryptography package."""
    script = os.environ.get("ZTLS_MLKEM_NODE")
    if script:
        import subprocess
        out = subprocess.run(["node", script, public_key.hex()], check=True,
                             capture_output=True, text=True).stdout.split()
        return bytes.fromhex(out[1]), bytes.fromhex(out[0])
    return mlkem.MLKEM768PublicKey.from_public_bytes(public_key).encapsulate()


def serve(case, pki, leaf, conn):
    record = conn.read_record()
    if record is None or record[0] != 22:
        raise Failure("no ClientHello")
    ch = record[5:]
    while len(ch) < 4 or len(ch) < 4 + struct.unpack(">I", b"\0" + ch[1:4])[0]:
        ch += conn.read_record()[5:]
    random, sid, suites, exts, shares, alpn = parse_client_hello(ch)

    if case == "closed":
        return
    if case == "version-refused":
        conn.send(bytes([21, 3, 3, 0, 2, 2, 70]))
        return
    if case == "downgrade":
        body = u16(0x0303) + os.urandom(24) + b"DOWNGRD\x01" + bytes([len(sid)]) + sid
        body += u16(0xC02B) + b"\0" + u16(0)
        conn.send(bytes([22, 3, 3]) + u16(len(body) + 4) + handshake(2, body))
        report_alert(conn)
        return

    if case.startswith("hrr"):
        asked = {"hrr": ext(51, u16(0x0017)), "hrr-x448": ext(51, u16(0x001E)),
                 "hrr-cookie": ext(44, u16(4) + b"yumm"), "hrr-bad-share": ext(51, b"\0\x17\0")}[case]
        exts = ext(43, u16(0x0304)) + asked
        body = u16(0x0303) + HRR_RANDOM + bytes([len(sid)]) + sid + u16(0x1301) + b"\0"
        body += u16(len(exts)) + exts
        conn.send(bytes([22, 3, 3]) + u16(len(body) + 4) + handshake(2, body))
        conn.sock.settimeout(5)
        try:
            again = conn.read_record()
        except socket.timeout:
            again = None
        if again is not None and again[0] == 22:
            raise Failure("a second ClientHello after the HelloRetryRequest")
        if again is not None and again[0] == 21:
            print("client alert %d" % again[6], flush=True)
        return

    offered = [s for s in suites if s in (0x1301, 0x1302, 0x1303)]
    code = offered[0]
    if case == "suite-not-offered":
        code = [s for s in (0x1301, 0x1302, 0x1303) if s not in offered][0]
    suite = Suite(code)

    if case == "hybrid":
        group = 0x11EC
        client = shares[group]
        ss, ct = mlkem768_encapsulate(client[:1184])
        xk = x25519.X25519PrivateKey.generate()
        shared = ss + xk.exchange(x25519.X25519PublicKey.from_public_bytes(client[1184:]))
        share = ct + xk.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    elif case == "p256" or 0x001D not in shares:
        group = 0x0017
        k = ec.generate_private_key(ec.SECP256R1())
        peer = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), shares[group])
        shared = k.exchange(ec.ECDH(), peer)
        share = k.public_key().public_bytes(serialization.Encoding.X962,
                                            serialization.PublicFormat.UncompressedPoint)
    else:
        group = 0x001D
        k = x25519.X25519PrivateKey.generate()
        shared = k.exchange(x25519.X25519PublicKey.from_public_bytes(shares[group]))
        share = k.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)

    sh_exts = ext(43, u16(0x0304)) + ext(51, u16(group) + u16(len(share)) + share)
    if case == "psk-not-offered":
        sh_exts += ext(41, u16(0))
    body = u16(0x0303) + os.urandom(32) + bytes([len(sid)]) + sid + u16(code) + b"\0"
    body += u16(len(sh_exts)) + sh_exts
    if case == "sh-trailing":
        body += b"\0\0"
    sh = handshake(2, body)
    if case == "split":
        conn.send(bytes([22, 3, 3]) + u16(10) + sh[:10] + bytes([22, 3, 3]) + u16(len(sh) - 10) + sh[10:])
    else:
        conn.send(bytes([22, 3, 3]) + u16(len(sh)) + sh)
    if case in ("ccs", "split") or 0 < len(sid):
        conn.send(bytes([20, 3, 3, 0, 1, 1]))
    if case == "ccs":
        conn.send(bytes([20, 3, 3, 0, 1, 1]) * 2)
    if case == "ccs-02":
        conn.send(bytes([20, 3, 3, 0, 1, 2]))

    transcript = ch + sh
    early = suite.hkdf_extract(None, bytes(suite.length))
    hs_secret = suite.hkdf_extract(suite.derive(early, b"derived", b""), shared)
    c_hs = suite.derive(hs_secret, b"c hs traffic", transcript)
    s_hs = suite.derive(hs_secret, b"s hs traffic", transcript)
    server_hs, client_hs = Direction(suite, s_hs), Direction(suite, c_hs)
    if case in ("psk-not-offered", "suite-not-offered", "sh-trailing"):
        report_alert(conn)
        return

    # The flight.
    ee_exts = b""
    if case == "alpn-not-offered":
        ee_exts += ext(16, u16(7) + b"\x06spdy/1")
    elif alpn and case == "alpn-h2" and b"h2" in alpn:
        ee_exts += ext(16, u16(3) + b"\x02h2")
    ee = handshake(8, u16(len(ee_exts)) + ee_exts + (b"\0" if case == "ee-trailing" else b""))
    if case == "ed25519-ext":
        chain, key, ed_key = ed25519_extension_leaf(pki)
    else:
        chain, key = load_chain(pki, leaf)
        ed_key = None
    entries = b"".join(u24(len(c)) + c + u16(0) for c in chain)
    cert = handshake(11, b"\0" + u24(len(entries)) + entries)
    cr_context = b"\x01\x02\x03"
    sigalgs = ext(13, u16(4) + u16(0x0403) + u16(0x0804))
    cr = handshake(13, bytes([len(cr_context)]) + cr_context + u16(len(sigalgs)) + sigalgs)
    want_cr = case in ("cert-request", "cert-before-cr")

    def cv_for(messages):
        content = b" " * 64 + b"TLS 1.3, server CertificateVerify\0" + suite.hash(messages).digest()
        if ed_key is not None:
            scheme, sig = 0x0807, ed_key.sign(content)
        else:
            scheme, sig = sign_cv(key, content)
        return handshake(15, u16(scheme) + u16(len(sig)) + sig)

    if case == "cert-before-cr":
        order = [ee, cert, cr]
    elif case in ("cv-without-cert", "no-cert"):
        order = [ee]
    elif case == "two-ee":
        order = [ee, ee, cert]
    elif want_cr:
        order = [ee, cr, cert]
    else:
        order = [ee, cert]
    messages = b"".join(order)
    if case != "no-cert":
        messages += cv_for(transcript + messages)
    finished_key = suite.expand_label(s_hs, b"finished", b"", suite.length)
    fin = handshake(20, hmac.new(finished_key, suite.hash(transcript + messages).digest(), suite.hash).digest())
    if case == "bad-finished":
        fin = fin[:-1] + bytes([fin[-1] ^ 1])
    messages += fin
    if case == "split":
        for i in range(0, len(messages), 7):
            conn.send(server_hs.seal(22, messages[i:i + 7]))
    elif case == "user-canceled":
        conn.send(server_hs.seal(21, b"\x01\x5a") + server_hs.seal(22, messages))
    elif case == "empty-fragment":
        conn.send(server_hs.seal(22, messages[:5]) + server_hs.seal(22, b"") + server_hs.seal(22, messages[5:]))
    elif case == "ticket-in-flight":
        ticket = handshake(4, struct.pack(">II", 7200, 1) + b"\x01\x07" + u16(6) + b"ticket" + u16(0))
        conn.send(server_hs.seal(22, messages + ticket))
    else:
        conn.send(server_hs.seal(22, messages))
    transcript += messages

    master = suite.hkdf_extract(suite.derive(hs_secret, b"derived", b""), bytes(suite.length))
    c_ap = suite.derive(master, b"c ap traffic", transcript)
    s_ap = suite.derive(master, b"s ap traffic", transcript)
    server_ap, client_ap = Direction(suite, s_ap), Direction(suite, c_ap)

    # The client flight: an optional Certificate, then Finished.
    got = b""
    while True:
        record = conn.read_record()
        if record is None:
            return  # the client gave up: its test says whether that was right
        if record[0] == 20:
            continue
        if record[0] == 21:
            print("client alert %d" % record[6], flush=True)
            return
        kind, data = client_hs.open(record)
        if kind == 21:
            print("client alert %d" % data[1], flush=True)
            return
        if kind != 22:
            raise Failure("unexpected record in the client flight")
        got += data
        if got and got[0] == 11 and len(got) >= 4:
            n = 4 + struct.unpack(">I", b"\0" + got[1:4])[0]
            if len(got) >= n and len(got) >= n + 4 and got[n] == 20:
                break
        elif got and got[0] == 20 and len(got) >= 4 + suite.length:
            break
    if want_cr:
        expected = handshake(11, bytes([len(cr_context)]) + cr_context + u24(0))
        if not got.startswith(expected):
            raise Failure("client Certificate is not the empty one: " + got.hex())
        transcript += expected
    cf = got[len(got) - 4 - suite.length:]
    ckey = suite.expand_label(c_hs, b"finished", b"", suite.length)
    if cf[4:] != hmac.new(ckey, suite.hash(transcript).digest(), suite.hash).digest():
        raise Failure("client Finished does not verify")

    # After the handshake.
    if case == "keyupdate-2bytes":
        conn.send(server_ap.seal(22, handshake(24, b"\0\0")))
    elif case == "post-cr":
        conn.send(server_ap.seal(22, cr))
    elif case == "half-ticket":
        ticket = handshake(4, struct.pack(">II", 7200, 1) + b"\x00" + u16(4) + b"tick" + u16(0))
        conn.send(server_ap.seal(22, ticket[:6]) + server_ap.seal(23, b"data"))
    elif case == "fatal-alert":
        conn.send(server_ap.seal(21, b"\x02\x33"))
    elif case == "overflow-record":
        conn.send(server_ap.seal(23, bytes(16385)))
        report_alert(conn, client_ap)
        return
    elif case == "ccs-after":
        conn.send(bytes([20, 3, 3, 0, 1, 1]))
        report_alert(conn, client_ap)
        return
    elif case == "record-100":
        conn.send(server_ap.seal(23, bytes(range(100))))
    elif case in ("empty-app", "user-canceled"):
        if case == "empty-app":
            conn.send(server_ap.seal(23, b""))
        else:
            conn.send(server_ap.seal(21, b"\x01\x5a"))
        conn.send(server_ap.seal(23, b"data"))
    elif case == "keyupdate-requested":
        conn.send(server_ap.seal(22, handshake(24, b"\x01")))
        server_ap.update()
        conn.send(server_ap.seal(23, b"updated"))
        updates = 0
        while True:
            record = conn.read_record()
            if record is None:
                raise Failure("connection ended before the client's data")
            kind, data = client_ap.open(record)
            if kind == 22 and data == handshake(24, b"\0"):
                updates += 1
                client_ap.update()
            elif kind == 23:
                break
            else:
                raise Failure("unexpected record %d %s" % (kind, data.hex()))
        if updates != 1:
            raise Failure("%d KeyUpdates came back" % updates)
        conn.send(server_ap.seal(23, b"echo:" + data))
    else:
        # Echo the client's first data with a greeting, then close_notify.
        while True:
            record = conn.read_record()
            if record is None:
                return
            kind, data = client_ap.open(record)
            if kind == 23:
                break
            if kind == 21:
                return
        conn.send(server_ap.seal(23, b"hello from the scripted server\n"))
        conn.send(server_ap.seal(21, b"\x01\x00"))
    # Wait for the client to close (its close_notify or the end of stream).
    conn.sock.settimeout(10)
    try:
        while conn.read_record() is not None:
            pass
    except (socket.timeout, ConnectionError):
        pass


def main():
    case, pki = sys.argv[1], sys.argv[2]
    leaf = sys.argv[3] if len(sys.argv) > 3 else "leaf-p256"
    if case not in CASES:
        print("unknown case", case, file=sys.stderr)
        return 2
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    print(srv.getsockname()[1], flush=True)
    sock, _ = srv.accept()
    rc = 0
    try:
        serve(case, pki, leaf, Conn(sock))
    except Failure as e:
        print("peer:", e, file=sys.stderr, flush=True)
        rc = 1
    except (ConnectionError, socket.timeout):
        pass
    finally:
        sock.close()
    # A client whose TLS 1.3 attempt failed before a suite was agreed comes
    # back for TLS 1.2 on a new connection (the harness says when to expect
    # it): it is closed unanswered, so that attempt fails as a handshake
    # failure rather than a refused connect.
    if not os.environ.get("ZTLS_PEER_FALLBACK") and case != "version-refused":
        return rc
    srv.settimeout(float(os.environ.get("ZTLS_PEER_FALLBACK") or 10))
    try:
        again, _ = srv.accept()
        print("second connection", flush=True)
        if case == "version-refused":
            # The fallback's TLS 1.2 ClientHello must carry TLS_FALLBACK_SCSV.
            hello = Conn(again).read_record()
            if hello is not None and hello[0] == 22:
                n = hello[5 + 4 + 34]
                pos = 5 + 4 + 35 + n
                count = struct.unpack(">H", hello[pos:pos + 2])[0]
                listed = [struct.unpack(">H", hello[pos + 2 + i:pos + 4 + i])[0] for i in range(0, count, 2)]
                print("fallback scsv" if 0x5600 in listed else "fallback without scsv", flush=True)
            again.sendall(bytes([21, 3, 3, 0, 2, 2, 86]))
        again.close()
    except (OSError, socket.timeout):
        pass
    return rc


if __name__ == "__main__":
    sys.exit(main())
