# Sourced by the PKI scripts here: key NAME KIND writes NAME.key, a fresh
# private key of KIND (rsaBITS, p256, p384, p521 or ed25519).
key() {
  case $2 in
    rsa*) openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:${2#rsa} -out $1.key 2>/dev/null ;;
    p256) openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out $1.key ;;
    p384) openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out $1.key ;;
    p521) openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-521 -out $1.key ;;
    ed25519) openssl genpkey -algorithm ED25519 -out $1.key ;;
  esac
}
