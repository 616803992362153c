# microsocks: a SOCKS5 proxy without authentication, for the asynchronous
# socket's SOCKS5 handshake. Targets are loopback servers of the tests.

microsocks_packages() { echo microsocks; }

microsocks_available() { command -v microsocks >/dev/null 2>&1; }

microsocks_start() {
  local port=$2
  exec microsocks -i 127.0.0.1 -p "$port"
}

# The SOCKS5 greeting without credentials is answered with "no
# authentication" (05 00).
microsocks_ready() {
  local port=$2 reply
  reply=$(printf '\005\001\000' | timeout 2 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port; cat >&3; head -c 2 <&3" | od -An -tx1 | tr -d ' \n')
  [ "$reply" = "0500" ]
}

microsocks_env() { echo "export ZULVAR_LAB_MICROSOCKS_PORT=$1"; }
