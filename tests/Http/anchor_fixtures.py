#!/usr/bin/python3
"""Trust-anchor files that anchor nothing, written into DIR:
expired-root.pem (a CA whose validity ended in 2020), notyet-root.pem (a CA
valid from 2035), nonca-issued.pem (cA FALSE, issued by another name),
selfsigned-leaf.pem (cA FALSE but self-issued: anchors itself), key-only.pem
(PEM text holding only a private key), garbage.bin and empty.pem."""
import datetime, os, sys
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

out = sys.argv[1]
key = ec.generate_private_key(ec.SECP256R1())
def name(cn): return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])
def cert(subject, issuer, start, end, ca):
    b = (x509.CertificateBuilder().subject_name(name(subject)).issuer_name(name(issuer))
         .public_key(key.public_key()).serial_number(x509.random_serial_number())
         .not_valid_before(start).not_valid_after(end)
         .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
    return b.sign(key, hashes.SHA256()).public_bytes(serialization.Encoding.PEM)
def write(fname, data):
    with open(os.path.join(out, fname), "wb") as f: f.write(data)
d = datetime.datetime
now = d.utcnow()
write("expired-root.pem", cert("Expired Root", "Expired Root", d(2019, 1, 1), d(2020, 1, 1), True))
write("notyet-root.pem", cert("Future Root", "Future Root", d(2035, 1, 1), d(2036, 1, 1), True))
write("nonca-issued.pem", cert("localhost", "Some Issuer", now - datetime.timedelta(days=1), now + datetime.timedelta(days=30), False))
write("selfsigned-leaf.pem", cert("localhost", "localhost", now - datetime.timedelta(days=1), now + datetime.timedelta(days=30), False))
write("key-only.pem", key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))
write("garbage.bin", bytes(range(256)) * 4)
write("empty.pem", b"")
