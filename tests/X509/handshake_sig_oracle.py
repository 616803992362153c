# Signatures made by python3-cryptography for the handshake checks, one row
# per line (hex fields):
#   cv KIND HASH SALT KEY... TRANSCRIPT SIG
#       KIND p256|p384|p521 (KEY = X||Y) or rsa2048|rsa4096 (KEY = n e)
#   ske SCHEME CERT DATA SIG
#       a TLS 1.2 ServerKeyExchange signature by the certificate's key
import datetime, os, sys
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa, utils
from cryptography.x509.oid import NameOID

HASHES = {'sha256': hashes.SHA256(), 'sha384': hashes.SHA384(), 'sha512': hashes.SHA512()}
CONTEXT = b' ' * 64 + b'TLS 1.3, server CertificateVerify' + b'\x00'

def ec_key_hex(key, width):
    n = key.public_key().public_numbers()
    return n.x.to_bytes(width, 'big').hex() + n.y.to_bytes(width, 'big').hex()

def int_hex(v):
    return v.to_bytes((v.bit_length() + 7) // 8, 'big').hex()

def cert_for(key):
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, 'ske')])
    now = datetime.datetime(2025, 1, 1)
    algo = None if False else hashes.SHA256()
    return (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(1).not_valid_before(now).not_valid_after(now + datetime.timedelta(days=1))
            .sign(key, algo).public_bytes(serialization.Encoding.DER))

rows = []
curves = {'p256': (ec.SECP256R1(), 32, 'sha256'), 'p384': (ec.SECP384R1(), 48, 'sha384'),
          'p521': (ec.SECP521R1(), 66, 'sha512')}
eckeys = {}
for kind, (curve, width, h) in curves.items():
    key = ec.generate_private_key(curve)
    eckeys[kind] = key
    for length in (32, 48):
        transcript = os.urandom(length)
        sig = key.sign(CONTEXT + transcript, ec.ECDSA(HASHES[h]))
        rows.append(['cv', kind, h, '0', ec_key_hex(key, width), '-', transcript.hex(), sig.hex()])
rsakeys = {}
for bits in (2048, 4096):
    key = rsa.generate_private_key(public_exponent=65537, key_size=bits)
    rsakeys[bits] = key
    n = key.public_key().public_numbers()
    for h in ('sha256', 'sha384', 'sha512'):
        transcript = os.urandom(HASHES[h].digest_size)
        for salt in (HASHES[h].digest_size, 0):
            sig = key.sign(CONTEXT + transcript, padding.PSS(mgf=padding.MGF1(HASHES[h]), salt_length=salt),
                           HASHES[h])
            rows.append(['cv', 'rsa%d' % bits, h, str(salt), int_hex(n.n), int_hex(n.e), transcript.hex(), sig.hex()])

data = os.urandom(32) + os.urandom(32) + bytes.fromhex('03001741') + os.urandom(65)
p256c, p384c, rsac = cert_for(eckeys['p256']), cert_for(eckeys['p384']), cert_for(rsakeys[2048])
ske = [
    ('0403', p256c, eckeys['p256'].sign(data, ec.ECDSA(hashes.SHA256()))),
    ('0503', p256c, eckeys['p256'].sign(data, ec.ECDSA(hashes.SHA384()))),
    ('0403', p384c, eckeys['p384'].sign(data, ec.ECDSA(hashes.SHA256()))),
    ('0503', p384c, eckeys['p384'].sign(data, ec.ECDSA(hashes.SHA384()))),
    ('0401', rsac, rsakeys[2048].sign(data, padding.PKCS1v15(), hashes.SHA256())),
    ('0501', rsac, rsakeys[2048].sign(data, padding.PKCS1v15(), hashes.SHA384())),
    ('0601', rsac, rsakeys[2048].sign(data, padding.PKCS1v15(), hashes.SHA512())),
    ('0804', rsac, rsakeys[2048].sign(data, padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=32), hashes.SHA256())),
    ('0806', rsac, rsakeys[2048].sign(data, padding.PSS(mgf=padding.MGF1(hashes.SHA512()), salt_length=64), hashes.SHA512())),
]
for scheme, cert, sig in ske:
    rows.append(['ske', scheme, cert.hex(), data.hex(), sig.hex()])
for r in rows:
    print(' '.join(r))
