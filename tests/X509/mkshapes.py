#!/usr/bin/python3
"""Chains for the name-chaining and extension-list checks, made with
python3-cryptography into the folder given: root.pem (the anchor), int.pem
and, for each case, <case>.pem (the leaf) and <case>-chain.pem (what the
server would send after the leaf, possibly empty).

Cases: good (leaf <- int <- root); ee-empty-issuer (a leaf whose issuer is
the empty Name, signed by the root's key, sent alone); int-empty-issuer (an
intermediate whose issuer is empty, signed by the root's key); link-empty-issuer
(a leaf whose issuer is empty, signed by int's key, sent with int);
ee-dup-ext / int-dup-ext (two subjectAltName / two basicConstraints
extensions); ee-crit-ski / int-crit-ski (a critical Subject Key Identifier).

pyca refuses to build a certificate with an extension twice, so those carry
a private extension whose OID is then renamed in the TBS bytes (same length)
and the TBS signed again by hand.
"""
import datetime
import os
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

OUT = sys.argv[1]
NOW = datetime.datetime.utcnow()
BEFORE, AFTER = NOW - datetime.timedelta(days=1), NOW + datetime.timedelta(days=30)
# 2.5.29.99: a private stand-in whose DER (55 1D 63) has the length of the
# real ones renamed into it.
STAND_IN = x509.ObjectIdentifier("2.5.29.99")


def key():
    return ec.generate_private_key(ec.SECP256R1())


def name(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)]) if cn else x509.Name([])


def der_len(n):
    if n < 0x80:
        return bytes([n])
    b = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(b)]) + b


def tlv(tag, body):
    return bytes([tag]) + der_len(len(body)) + body


def build(subject, issuer, pub, signer, ca, extra=(), rename=None):
    b = (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer).public_key(pub)
         .serial_number(x509.random_serial_number()).not_valid_before(BEFORE).not_valid_after(AFTER))
    b = b.add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True)
    if ca:
        b = b.add_extension(x509.KeyUsage(False, False, False, False, False, True, True, False, False), True)
    else:
        b = b.add_extension(x509.SubjectAlternativeName([x509.DNSName("localhost")]), False)
        b = b.add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]), False)
    # openssl -x509_strict wants key identifiers: an AKI below the root, an
    # SKI on every CA (unless the case brings its own).
    if issuer != subject or signer.public_key() != pub:
        b = b.add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(signer.public_key()), False)
    if ca and not any(isinstance(e, x509.SubjectKeyIdentifier) for e, _ in extra):
        b = b.add_extension(x509.SubjectKeyIdentifier.from_public_key(pub), False)
    for ext, critical in extra:
        b = b.add_extension(ext, critical)
    cert = b.sign(signer, hashes.SHA256())
    if rename is None:
        return cert
    tbs = cert.tbs_certificate_bytes
    stand_in = bytes([0x06, 0x03, 0x55, 0x1D, 0x63])
    assert tbs.count(stand_in) == 1
    tbs = tbs.replace(stand_in, bytes([0x06, 0x03, 0x55, 0x1D, rename]))
    sig = signer.sign(tbs, ec.ECDSA(hashes.SHA256()))
    alg = tlv(0x30, tlv(0x06, bytes.fromhex("2A8648CE3D040302")))
    return x509.load_der_x509_certificate(tlv(0x30, tbs + alg + tlv(0x03, b"\0" + sig)))


def save(file, *certs):
    with open(os.path.join(OUT, file), "wb") as f:
        for c in certs:
            f.write(c.public_bytes(serialization.Encoding.PEM))


def ski(pub):
    return x509.SubjectKeyIdentifier.from_public_key(pub)


root_key, int_key = key(), key()
root = build(name("Shapes Root"), name("Shapes Root"), root_key.public_key(), root_key, True)
inter = build(name("Shapes Int"), name("Shapes Root"), int_key.public_key(), root_key, True)
save("root.pem", root)
save("int.pem", inter)


def leaf(case, issuer=name("Shapes Int"), signer=int_key, chain=(inter,), **kw):
    k = key()
    save(case + ".pem", build(name("localhost"), issuer, k.public_key(), signer, False, **kw))
    save(case + "-chain.pem", *chain)


def under_int(case, int_issuer=name("Shapes Root"), crit_ski=False, **kw):
    k = key()
    if crit_ski:
        kw["extra"] = [(ski(k.public_key()), True)]
    i = build(name("Shapes Int " + case), int_issuer, k.public_key(), root_key, True, **kw)
    leaf(case, issuer=name("Shapes Int " + case), signer=k, chain=(i,))


dup_san = x509.UnrecognizedExtension(STAND_IN, x509.SubjectAlternativeName(
    [x509.DNSName("localhost")]).public_bytes())
dup_bc = x509.UnrecognizedExtension(STAND_IN, x509.BasicConstraints(ca=True, path_length=None).public_bytes())

leaf("good")
leaf("ee-empty-issuer", issuer=name(""), signer=root_key, chain=())
under_int("int-empty-issuer", int_issuer=name(""))
leaf("link-empty-issuer", issuer=name(""))
leaf("ee-dup-ext", extra=[(dup_san, False)], rename=0x11)
under_int("int-dup-ext", extra=[(dup_bc, True)], rename=0x13)
k = key()
leaf("ee-crit-ski", extra=[(ski(k.public_key()), True)])
under_int("int-crit-ski", crit_ski=True)
