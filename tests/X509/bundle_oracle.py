# Reads a CA bundle with python3-cryptography and prints, per certificate in
# file order: kind key exponent subject-hash self-signature-verifies
# algorithm-supported (kinds as ZCertPublicKey: 0 Ed25519, 1 P-256, 2 RSA,
# 3 P-384, 4 P-521; "-" for no exponent).
import hashlib, re, sys
from cryptography import x509
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, padding, rsa

SUPPORTED = {
    '1.2.840.10045.4.3.2', '1.2.840.10045.4.3.3', '1.2.840.10045.4.3.4',
    '1.2.840.113549.1.1.11', '1.2.840.113549.1.1.12', '1.2.840.113549.1.1.13', '1.3.101.112',
}
CURVES = {'secp256r1': (1, 32), 'secp384r1': (3, 48), 'secp521r1': (4, 66)}

data = open(sys.argv[1], 'rb').read()
blocks = re.findall(rb'-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----', data, re.S)
for cert in (x509.load_pem_x509_certificate(b) for b in blocks):
    key = cert.public_key()
    exp = '-'
    if isinstance(key, rsa.RSAPublicKey):
        n = key.public_numbers()
        kind = 2
        keyhex = n.n.to_bytes((n.n.bit_length() + 7) // 8, 'big').hex()
        exp = n.e.to_bytes((n.e.bit_length() + 7) // 8, 'big').hex()
    elif isinstance(key, ec.EllipticCurvePublicKey):
        kind, w = CURVES[key.curve.name]
        nums = key.public_numbers()
        keyhex = nums.x.to_bytes(w, 'big').hex() + nums.y.to_bytes(w, 'big').hex()
    elif isinstance(key, ed25519.Ed25519PublicKey):
        from cryptography.hazmat.primitives import serialization
        kind = 0
        keyhex = key.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw).hex()
    else:
        kind, keyhex = -1, '-'
    subject_hash = hashlib.sha256(cert.subject.public_bytes()).hexdigest()
    ok = 1
    try:
        h = cert.signature_hash_algorithm
        if isinstance(key, rsa.RSAPublicKey):
            key.verify(cert.signature, cert.tbs_certificate_bytes, padding.PKCS1v15(), h)
        elif isinstance(key, ec.EllipticCurvePublicKey):
            key.verify(cert.signature, cert.tbs_certificate_bytes, ec.ECDSA(h))
        else:
            key.verify(cert.signature, cert.tbs_certificate_bytes)
    except Exception:
        ok = 0
    supported = 1 if cert.signature_algorithm_oid.dotted_string in SUPPORTED else 0
    print(kind, keyhex, exp, subject_hash, ok, supported)
