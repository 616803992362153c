#!/usr/bin/env bash
# Path-policy PKI for the chain table: name-constrained anchors and
# intermediates, anchors with their own limits (dates, CA:FALSE, path length,
# extended key usage), RSA keys of several sizes, leaf key-usage and
# extended-key-usage variants, and a dNSName that looks like an address.
# Every certificate is made by openssl; names are DIR/NAME.pem (+ .key).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/pki_keys.sh"
D=${1:-pathpki}; mkdir -p "$D" && cd "$D"
export SAN=DNS:localhost  # the leaf section reads it; cert() sets it per leaf

# casect NAME [LINE]: a CA section with the usual constraints and key usage,
# plus LINE when given.
casect() {
  printf '[%s]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n' "$1"
  if [ -n "${2:-}" ]; then printf '%s\n' "$2"; fi
  printf 'subjectKeyIdentifier=hash\n'
}
{
casect ca
cat <<'CNF'
[ca_pl0]
basicConstraints=critical,CA:TRUE,pathlen:0
keyUsage=critical,keyCertSign,cRLSign
subjectKeyIdentifier=hash
[ca_false]
basicConstraints=critical,CA:FALSE
keyUsage=critical,keyCertSign,cRLSign
subjectKeyIdentifier=hash
CNF
casect ca_eku_client extendedKeyUsage=clientAuth
casect ca_eku_server extendedKeyUsage=serverAuth
casect ca_nc_dns 'nameConstraints=critical,permitted;DNS:example.test'
casect ca_nc_dns_noncrit 'nameConstraints=permitted;DNS:example.test'
casect ca_nc_exclude 'nameConstraints=critical,excluded;DNS:bad.example.test'
casect ca_nc_ip 'nameConstraints=critical,permitted;IP:127.0.0.0/255.0.0.0,permitted;DNS:example.test'
casect ca_nc_ip_exclude 'nameConstraints=critical,excluded;IP:127.0.0.1/255.255.255.255'
casect ca_nc_email 'nameConstraints=critical,permitted;email:.example.test'
casect ca_nc_dirname 'nameConstraints=critical,permitted;dirName:dir_sect'
casect ca_nc_uri 'nameConstraints=permitted;URI:.example.test'
cat <<'CNF'
[ca_nobc]
keyUsage=critical,keyCertSign,cRLSign
subjectKeyIdentifier=hash
[ca_noku]
basicConstraints=critical,CA:TRUE
keyUsage=critical,digitalSignature
subjectKeyIdentifier=hash
[self_leaf]
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
subjectAltName=DNS:localhost
[dir_sect]
CN=www.example.test
[leaf]
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=$ENV::SAN
[leaf_eku_any]
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=anyExtendedKeyUsage
subjectAltName=DNS:localhost
[leaf_eku_both]
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=clientAuth,serverAuth
subjectAltName=DNS:localhost
[leaf_ku_ke]
basicConstraints=critical,CA:FALSE
keyUsage=critical,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=DNS:localhost
CNF
} > ext.cnf

# cert NAME KIND ISSUER SECTION [SAN]: NAME signed by ISSUER.
cert() { # NAME KIND ISSUER SECTION [SAN] [SUBJECT]
  local n=$1 k=$2 i=$3 s=$4
  key $n $k
  openssl req -new -key $n.key -subj "${6:-/CN=Path $n}" -out $n.csr
  SAN=${5:-DNS:localhost} openssl x509 -req -in $n.csr -CA $i.pem -CAkey $i.key -CAcreateserial -sha256 -days 825 \
    -extfile ext.cnf -extensions $s -out $n.pem 2>/dev/null
}
selfroot() { # NAME KIND SECTION: self-signed, ten years
  key $1 $2
  openssl req -new -key $1.key -subj "/CN=Path $1" -out $1.csr
  openssl x509 -req -in $1.csr -signkey $1.key -sha256 -days 3650 -extfile ext.cnf -extensions $3 -out $1.pem 2>/dev/null
}

# A plain root and intermediate.
selfroot root p256 ca
cert int p256 root ca
cert leaf p256 int leaf "DNS:localhost,IP:127.0.0.1"

# Name constraints on the anchor and on an intermediate.
selfroot ncroot p256 ca_nc_dns
cert ncroot-in p256 ncroot leaf "DNS:www.example.test"
cert ncroot-out p256 ncroot leaf "DNS:localhost"
for s in nc_dns nc_dns_noncrit nc_exclude nc_ip nc_ip_exclude nc_email nc_dirname nc_uri; do
  cert int-$s p256 root ca_$s
done
cert nc-in p256 int-nc_dns leaf "DNS:www.example.test"
cert nc-out p256 int-nc_dns leaf "DNS:localhost"
cert nc-nc-in p256 int-nc_dns_noncrit leaf "DNS:www.example.test"
cert nc-nc-out p256 int-nc_dns_noncrit leaf "DNS:localhost"
cert ex-hit p256 int-nc_exclude leaf "DNS:www.bad.example.test"
cert ex-miss p256 int-nc_exclude leaf "DNS:good.example.test"
cert ip-in p256 int-nc_ip leaf "IP:127.0.0.1"
cert ip-out p256 int-nc_ip leaf "IP:10.0.0.1"
cert ipx-hit p256 int-nc_ip_exclude leaf "DNS:localhost,IP:127.0.0.1"
cert ipx-miss p256 int-nc_ip_exclude leaf "IP:127.0.0.2"
cert em-in p256 int-nc_email leaf "DNS:localhost,email:a@mail.example.test"
cert em-out p256 int-nc_email leaf "DNS:localhost,email:a@other.test"
cert dn-leaf p256 int-nc_dirname leaf "DNS:localhost" "/CN=www.example.test"
cert uri-leaf p256 int-nc_uri leaf "DNS:localhost"

# Anchors with limits of their own.
selfroot validroot p256 ca
# the same key and subject, expired
cat > ca.cnf <<'CNF'
[ca]
default_ca = self
[self]
dir = .
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = any
unique_subject = no
copy_extensions = none
[any]
commonName = supplied
CNF
: > index.txt; echo 1000 > serial
openssl ca -batch -config ca.cnf -selfsign -keyfile validroot.key -in validroot.csr -out oldroot.pem -notext \
  -startdate 20200101000000Z -enddate 20210101000000Z -extfile ext.cnf -extensions ca 2>/dev/null
cp validroot.key oldroot.key
cert old-leaf p256 validroot leaf "DNS:localhost"
cat oldroot.pem validroot.pem > bothroots.pem
selfroot falseroot p256 ca_false
cert false-leaf p256 falseroot leaf "DNS:localhost"
selfroot pl0root p256 ca_pl0
cert pl0-int p256 pl0root ca
cert pl0-leaf p256 pl0-int leaf "DNS:localhost"
cert pl0-direct p256 pl0root leaf "DNS:localhost"
selfroot nobcroot p256 ca_nobc
cert nobc-leaf p256 nobcroot leaf "DNS:localhost"
selfroot nokuroot p256 ca_noku
cert noku-leaf p256 nokuroot leaf "DNS:localhost"
# a server certificate trusted as itself: self-signed, CA:FALSE
selfroot selfleaf p256 self_leaf
selfroot ekuroot p256 ca_eku_client
cert eku-leaf p256 ekuroot leaf "DNS:localhost"
selfroot ekusroot p256 ca_eku_server
cert ekus-leaf p256 ekusroot leaf "DNS:localhost"

# RSA key sizes: leaves under the plain intermediate, an intermediate and an
# anchor of 1024 bits.
for b in 512 1024 2048; do cert rsa$b rsa$b int leaf "DNS:localhost"; done
cert int-rsa1024 rsa1024 root ca
cert rsaint-leaf p256 int-rsa1024 leaf "DNS:localhost"
selfroot rsaroot rsa1024 ca
cert rsaroot-leaf p256 rsaroot leaf "DNS:localhost"

# Leaf purposes.
cert eku-any p256 int leaf_eku_any
cert eku-both p256 int leaf_eku_both
cert ku-ke p256 int leaf_ku_ke
# An address written as a dNSName.
cert dns-ip p256 int leaf "DNS:127.0.0.1"
echo PKI ready in $(pwd)
