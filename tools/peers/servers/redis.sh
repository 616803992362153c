# redis-server with a password: the ZRedis tests and the redis branches.
# The password is a lab constant (loopback only), exported for the tests.

REDIS_LAB_PASSWORD=zulvar-lab-redis-pw

redis_packages() { echo redis-server redis-tools; }

redis_available() { command -v redis-server >/dev/null 2>&1 && command -v redis-cli >/dev/null 2>&1; }

redis_start() {
  local dir=$1 port=$2
  exec redis-server --port "$port" --bind 127.0.0.1 --requirepass "$REDIS_LAB_PASSWORD" --save '' \
    --appendonly no --dir "$dir" --protected-mode yes
}

redis_ready() {
  local port=$2
  [ "$(redis-cli -h 127.0.0.1 -p "$port" -a "$REDIS_LAB_PASSWORD" --no-auth-warning PING)" = PONG ]
}

redis_env() {
  echo "export ZULVAR_LAB_REDIS_PORT=$1"
  echo "export ZULVAR_LAB_REDIS_PASSWORD=$REDIS_LAB_PASSWORD"
}
