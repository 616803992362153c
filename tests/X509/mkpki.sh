#!/usr/bin/env bash
# Test PKI for the TLS peers: root (RSA-2048) -> intermediate (P-384, pathlen 0) -> leaves.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/pki_keys.sh"
D=${1:-pki}; mkdir -p "$D" && cd "$D"
OCSP_PORT=${OCSP_PORT:-24439}
cat > ext.cnf <<CNF
[v3_int]
basicConstraints=critical,CA:TRUE,pathlen:0
keyUsage=critical,keyCertSign,cRLSign
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
[v3_int_pl1]
basicConstraints=critical,CA:TRUE,pathlen:1
keyUsage=critical,keyCertSign,cRLSign
[v3_int_nc_crit]
basicConstraints=critical,CA:TRUE
keyUsage=critical,keyCertSign,cRLSign
nameConstraints=critical,permitted;DNS:allowed.test
[v3_int_nc_noncrit]
basicConstraints=critical,CA:TRUE
keyUsage=critical,keyCertSign,cRLSign
nameConstraints=permitted;DNS:allowed.test
[v3_leaf]
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1
authorityInfoAccess=OCSP;URI:http://127.0.0.1:${OCSP_PORT}
[v3_leaf_wronghost]
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
subjectAltName=DNS:wrong.example
[v3_leaf_nosan]
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
[v3_leaf_clientonly]
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=clientAuth
subjectAltName=DNS:localhost
[v3_client]
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=clientAuth
[v3_ocsp]
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=OCSPSigning
CNF
cat > ca.cnf <<CNF
[ca]
default_ca = int
[int]
dir = .
database = index.txt
new_certs_dir = newcerts
serial = serial
default_md = sha384
policy = any
unique_subject = no
copy_extensions = none
[any]
commonName = supplied
CNF
mkdir -p newcerts; : > index.txt; echo 1000 > serial
# root and intermediate
key root rsa2048
openssl req -x509 -new -key root.key -sha256 -days 3650 -subj "/CN=Zulvar Test Root" -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign -out root.pem
key int p384
openssl req -new -key int.key -subj "/CN=Zulvar Test Intermediate" -out int.csr
openssl x509 -req -in int.csr -CA root.pem -CAkey root.key -CAcreateserial -sha256 -days 3650 -extfile ext.cnf -extensions v3_int -out int.pem 2>/dev/null
leaf() { # name kind extsection [startdate enddate]
  key $1 $2
  openssl req -new -key $1.key -subj "/CN=localhost" -out $1.csr
  if [ $# -ge 5 ]; then dates="-startdate $4 -enddate $5"; else dates="-days 825"; fi
  openssl ca -batch -config ca.cnf -cert int.pem -keyfile int.key -in $1.csr -out $1.pem -notext $dates -extfile ext.cnf -extensions $3 2>/dev/null
  cat $1.pem int.pem > $1.chain.pem
}
for k in rsa2048 rsa4096 p256 p384 p521 ed25519; do leaf leaf-$k $k v3_leaf; done
leaf leaf-revoked p256 v3_leaf
leaf leaf-expired p256 v3_leaf 20200101000000Z 20200401000000Z
leaf leaf-notyet p256 v3_leaf 20350101000000Z 20360101000000Z
leaf leaf-wronghost p256 v3_leaf_wronghost
leaf leaf-nosan p256 v3_leaf_nosan
leaf leaf-clientonly p256 v3_leaf_clientonly
openssl ca -batch -config ca.cnf -cert int.pem -keyfile int.key -revoke leaf-revoked.pem -crl_reason keyCompromise 2>/dev/null
# delegated OCSP signer (issued by the intermediate, id-kp-OCSPSigning)
key ocsp p256
openssl req -new -key ocsp.key -subj "/CN=Zulvar Test OCSP" -out ocsp.csr
openssl x509 -req -in ocsp.csr -CA int.pem -CAkey int.key -CAcreateserial -sha384 -days 825 -extfile ext.cnf -extensions v3_ocsp -out ocsp.pem 2>/dev/null
# client CA and client certificates
key clientca p256
openssl req -x509 -new -key clientca.key -sha256 -days 3650 -subj "/CN=Zulvar Test Client CA" -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign -out clientca.pem
for k in rsa2048 p256 p384 ed25519; do
  key client-$k $k
  openssl req -new -key client-$k.key -subj "/CN=client-$k" -out client-$k.csr
  openssl x509 -req -in client-$k.csr -CA clientca.pem -CAkey clientca.key -CAcreateserial -sha256 -days 825 -extfile ext.cnf -extensions v3_client -out client-$k.pem 2>/dev/null
done
# chain-shape cases, each root -> X -> leaf with its own keys
for c in pl1 nc_crit nc_noncrit; do
  key int-$c p256
  openssl req -new -key int-$c.key -subj "/CN=Zulvar Int $c" -out int-$c.csr
  openssl x509 -req -in int-$c.csr -CA root.pem -CAkey root.key -CAcreateserial -sha256 -days 3650 -extfile ext.cnf -extensions v3_int_$c -out int-$c.pem 2>/dev/null
done
# pathlen violation: root -> int(pathlen 0) -> int2 (CA) -> leaf
key int2 p256
openssl req -new -key int2.key -subj "/CN=Zulvar Int under pathlen 0" -out int2.csr
openssl x509 -req -in int2.csr -CA int.pem -CAkey int.key -CAcreateserial -sha384 -days 3650 -extfile ext.cnf -extensions v3_int_pl1 -out int2.pem 2>/dev/null
key leaf-deep p256
openssl req -new -key leaf-deep.key -subj "/CN=localhost" -out leaf-deep.csr
openssl x509 -req -in leaf-deep.csr -CA int2.pem -CAkey int2.key -CAcreateserial -sha256 -days 825 -extfile ext.cnf -extensions v3_leaf -out leaf-deep.pem 2>/dev/null
cat leaf-deep.pem int2.pem int.pem > leaf-deep.chain.pem
for c in nc_crit nc_noncrit; do
  key leaf-$c p256
  openssl req -new -key leaf-$c.key -subj "/CN=localhost" -out leaf-$c.csr
  openssl x509 -req -in leaf-$c.csr -CA int-$c.pem -CAkey int-$c.key -CAcreateserial -sha256 -days 825 -extfile ext.cnf -extensions v3_leaf -out leaf-$c.pem 2>/dev/null
  cat leaf-$c.pem int-$c.pem > leaf-$c.chain.pem
done
# all-Ed25519 chain
key edroot ed25519
openssl req -x509 -new -key edroot.key -days 3650 -subj "/CN=Zulvar Ed25519 Root" -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign -out edroot.pem
key edleaf ed25519
openssl req -new -key edleaf.key -subj "/CN=localhost" -out edleaf.csr
openssl x509 -req -in edleaf.csr -CA edroot.pem -CAkey edroot.key -CAcreateserial -days 825 -extfile ext.cnf -extensions v3_leaf -out edleaf.pem 2>/dev/null
# RSA-PSS-signed and SHA-1-signed leaves (both unsupported signature algorithms)
key leaf-psssig p256
openssl req -new -key leaf-psssig.key -subj "/CN=localhost" -out leaf-psssig.csr
openssl x509 -req -in leaf-psssig.csr -CA root.pem -CAkey root.key -CAcreateserial -sha256 -sigopt rsa_padding_mode:pss -days 825 -extfile ext.cnf -extensions v3_leaf -out leaf-psssig.pem 2>/dev/null
key leaf-sha1sig p256
openssl req -new -key leaf-sha1sig.key -subj "/CN=localhost" -out leaf-sha1sig.csr
openssl x509 -req -in leaf-sha1sig.csr -CA root.pem -CAkey root.key -CAcreateserial -sha1 -days 825 -extfile ext.cnf -extensions v3_leaf -out leaf-sha1sig.pem 2>/dev/null
# OCSP responses for -status_file: good, revoked, unknown (a certificate the index does not hold)
ocspresp() { # cert out [extra]
  openssl ocsp -issuer int.pem -cert $1 -reqout $2.req -no_nonce 2>/dev/null
  openssl ocsp -index index.txt -rsigner ocsp.pem -rkey ocsp.key -CA int.pem -reqin $2.req -respout $2 -ndays 7 ${3:-} 2>/dev/null
}
ocspresp leaf-p256.pem ocsp-good.der
ocspresp leaf-revoked.pem ocsp-revoked.der
# a leaf the intermediate signed outside its database: the responder answers "unknown" for it
key leaf-unknown p256
openssl req -new -key leaf-unknown.key -subj "/CN=localhost" -out leaf-unknown.csr
openssl x509 -req -in leaf-unknown.csr -CA int.pem -CAkey int.key -CAcreateserial -sha384 -days 825 -extfile ext.cnf -extensions v3_leaf -out leaf-unknown.pem 2>/dev/null
cat leaf-unknown.pem int.pem > leaf-unknown.chain.pem
ocspresp leaf-unknown.pem ocsp-unknown.der
openssl ocsp -issuer int.pem -cert leaf-p256.pem -reqout byissuer.req -no_nonce 2>/dev/null
openssl ocsp -index index.txt -rsigner int.pem -rkey int.key -CA int.pem -reqin byissuer.req -respout ocsp-good-issuer-signed.der -ndays 7 -resp_key_id 2>/dev/null
openssl ocsp -index index.txt -rsigner ocsp.pem -rkey ocsp.key -CA int.pem -reqin byissuer.req -respout ocsp-good-nonextupdate.der 2>/dev/null
echo PKI ready in $(pwd)
