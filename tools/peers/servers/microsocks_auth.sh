# microsocks with a username and password (RFC 1929), for the SOCKS5
# handshake with credentials. The password is a setting of the test run
# (ZULVAR_LAB_MICROSOCKS_AUTH_PASSWORD, a random one unless given); it reaches
# the tests through the lab's env file only and is never written to a log.

: "${ZULVAR_LAB_MICROSOCKS_AUTH_USER:=zulvar}"
: "${ZULVAR_LAB_MICROSOCKS_AUTH_PASSWORD:=$(od -An -tx1 -N12 /dev/urandom | tr -d ' \n')}"
export ZULVAR_LAB_MICROSOCKS_AUTH_USER ZULVAR_LAB_MICROSOCKS_AUTH_PASSWORD

microsocks_auth_packages() { echo microsocks; }

microsocks_auth_available() { command -v microsocks >/dev/null 2>&1; }

microsocks_auth_start() {
  local port=$2
  exec microsocks -i 127.0.0.1 -p "$port" -u "$ZULVAR_LAB_MICROSOCKS_AUTH_USER" \
    -P "$ZULVAR_LAB_MICROSOCKS_AUTH_PASSWORD"
}

# A greeting that offers only "no authentication" is refused (05 ff): the
# proxy insists on the username and password.
microsocks_auth_ready() {
  local port=$2 reply
  reply=$(printf '\005\001\000' | timeout 2 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port; cat >&3; head -c 2 <&3" | od -An -tx1 | tr -d ' \n')
  [ "$reply" = "05ff" ]
}

microsocks_auth_env() {
  echo "export ZULVAR_LAB_MICROSOCKS_AUTH_PORT=$1"
  echo "export ZULVAR_LAB_MICROSOCKS_AUTH_USER=$ZULVAR_LAB_MICROSOCKS_AUTH_USER"
  echo "export ZULVAR_LAB_MICROSOCKS_AUTH_PASSWORD=$ZULVAR_LAB_MICROSOCKS_AUTH_PASSWORD"
}
