# dante-server (danted): SOCKS4 (and SOCKS5) without authentication, passing
# connections to loopback only. Dante does not speak SOCKS4a (it connects to
# 0.0.0.1 literally): sshsocks serves that.

dante_packages() { echo dante-server; }

dante_available() { command -v danted >/dev/null 2>&1 || [ -x /usr/sbin/danted ]; }

dante_start() {
  local dir=$1 port=$2
  cat >"$dir/danted.conf" <<CONF
logoutput: $dir/danted.log
internal: 127.0.0.1 port = $port
external: 127.0.0.1
clientmethod: none
socksmethod: none
user.privileged: root
user.unprivileged: nobody
client pass {
  from: 127.0.0.0/8 to: 0.0.0.0/0
}
socks pass {
  from: 127.0.0.0/8 to: 127.0.0.0/8
  command: connect
  log: error
}
socks block {
  from: 0.0.0.0/0 to: 0.0.0.0/0
  log: error
}
CONF
  exec "$(command -v danted || echo /usr/sbin/danted)" -N 1 -f "$dir/danted.conf" -p "$dir/danted.pid"
}

# A SOCKS4 connect request is answered with a SOCKS4 reply (version byte 0).
# The target is the proxy's own port, which dante refuses (00 5b) rather than
# loop to itself; any decision shows it parsed the request.
dante_ready() {
  local port=$2 reply hi lo
  hi=$(printf '%03o' $((port >> 8)))
  lo=$(printf '%03o' $((port & 255)))
  reply=$(printf "\\004\\001\\$hi\\$lo\\177\\000\\000\\001\\000" | timeout 2 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port; cat >&3; head -c 8 <&3" | od -An -tx1 | tr -d ' \n')
  case "$reply" in 005[abcd]*) return 0 ;; esac
  return 1
}

dante_env() { echo "export ZULVAR_LAB_DANTE_PORT=$1"; }
