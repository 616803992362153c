# tinyproxy: a plain HTTP proxy for the HTTP client's absolute-form requests
# (GET http://host:port/path through the proxy). Answers on 127.0.0.1 only.

tinyproxy_packages() { echo tinyproxy-bin; }

tinyproxy_available() { command -v tinyproxy >/dev/null 2>&1; }

tinyproxy_start() {
  local dir=$1 port=$2
  cat >"$dir/tinyproxy.conf" <<CONF
Port $port
Listen 127.0.0.1
Timeout 60
MaxClients 50
Allow 127.0.0.1
LogLevel Error
LogFile "$dir/tinyproxy.log"
PidFile "$dir/tinyproxy.pid"
DisableViaHeader Yes
CONF
  exec tinyproxy -d -c "$dir/tinyproxy.conf"
}

# The proxy answers a request for a target that refuses connections with
# an error page of its own (any HTTP status line will do).
tinyproxy_ready() {
  local port=$2
  curl -sS --max-time 2 -o /dev/null -w '%{http_code}' -x "http://127.0.0.1:$port" http://127.0.0.1:1/ | grep -q '^[0-9][0-9][0-9]$'
}

tinyproxy_env() { echo "export ZULVAR_LAB_TINYPROXY_PORT=$1"; }
