# memcached 1.6 with an 8 MiB item limit: the ZMemcached tests and the
# memcached branches.

memcached_packages() { echo memcached; }

memcached_available() { command -v memcached >/dev/null 2>&1; }

memcached_start() {
  local port=$2
  exec memcached -l 127.0.0.1 -p "$port" -U 0 -u root -I 8m -m 64
}

memcached_ready() {
  local port=$2
  exec 3<>"/dev/tcp/127.0.0.1/$port" || return 1
  printf 'version\r\n' >&3
  local line
  read -r -t 2 line <&3
  exec 3<&-
  case "$line" in VERSION*) return 0 ;; esac
  return 1
}

memcached_env() { echo "export ZULVAR_LAB_MEMCACHED_PORT=$1"; }
