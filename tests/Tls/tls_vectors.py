#!/usr/bin/python3
"""Prints the TLS vectors the Tls tests use as "name hex" lines: every value
of rfc8448.json under its own name, and named picks from the draft traces
(client authentication: "ca.*"; HelloRetryRequest: "hrr.*")."""
import json, os, sys

root = sys.argv[1]
r = json.load(open(os.path.join(root, "rfc8448", "rfc8448.json")))
for k, v in r["values"].items():
    print(k, v)

t = json.load(open(os.path.join(root, "tls13-traces", "tls13-traces-editors-copy.json")))

def pick(section, who, step, key, nth=0):
    hits = [s["values"][key] for s in t[section]
            if s["who"] == who and s["step"].startswith(step) and key in s["values"]]
    return hits[nth]

ca = "Client Authentication"
for name, who, step, key in [
        ("ca.ikm", "server", 'extract secret "handshake"', "IKM"),
        ("ca.handshake_secret", "server", 'extract secret "handshake"', "secret"),
        ("ca.master_secret", "server", 'extract secret "master"', "secret"),
        ("ca.chts", "server", 'derive secret "tls13 c hs traffic"', "expanded"),
        ("ca.shts", "server", 'derive secret "tls13 s hs traffic"', "expanded"),
        ("ca.cats", "server", 'derive secret "tls13 c ap traffic"', "expanded"),
        ("ca.sats", "server", 'derive secret "tls13 s ap traffic"', "expanded"),
        ("ca.res_master", "client", 'derive secret "tls13 res master"', "expanded"),
        ("ca.ch", "client", "construct a ClientHello", "ClientHello"),
        ("ca.sh", "server", "construct a ServerHello", "ServerHello"),
        ("ca.ee", "server", "construct a EncryptedExtensions", "EncryptedExtensions"),
        ("ca.cr", "server", "construct a CertificateRequest", "CertificateRequest"),
        ("ca.scert", "server", "construct a Certificate handshake", "Certificate"),
        ("ca.scv", "server", "construct a CertificateVerify", "CertificateVerify"),
        ("ca.sfin", "server", "construct a Finished", "Finished"),
        ("ca.ccert", "client", "construct a Certificate handshake", "Certificate"),
        ("ca.ccv", "client", "construct a CertificateVerify", "CertificateVerify"),
        ("ca.cfin", "client", "construct a Finished", "Finished")]:
    print(name, pick(ca, who, step, key))

hrr = "HelloRetryRequest"
print("hrr.retry", pick(hrr, "server", "construct a ServerHello", "ServerHello", 0))
print("hrr.server_hello", pick(hrr, "server", "construct a ServerHello", "ServerHello", 1))
print("hrr.p256_client_private", pick(hrr, "client", "create an ephemeral P-256", "private key"))
print("hrr.p256_client_public", pick(hrr, "client", "create an ephemeral P-256", "public key"))
print("hrr.handshake_ikm", pick(hrr, "server", 'extract secret "handshake"', "IKM"))
