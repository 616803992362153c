# A second redis-server for tests that keep the server busy past the
# engine's deadline (a script that runs for seconds): its own instance, so
# those seconds never stall the tests of the shared redis server. Its busy
# threshold is high enough that a command sent while a script runs waits for
# the script's end instead of answering BUSY, so a test can wait for that end
# with one command. No password.

redis_busy_packages() { echo redis-server redis-tools; }

redis_busy_available() { redis_available; }

redis_busy_start() {
  local dir=$1 port=$2
  exec redis-server --port "$port" --bind 127.0.0.1 --save '' --appendonly no --dir "$dir" \
    --protected-mode yes --busy-reply-threshold 60000
}

redis_busy_ready() {
  local port=$2
  [ "$(redis-cli -h 127.0.0.1 -p "$port" PING)" = PONG ]
}

redis_busy_env() { echo "export ZULVAR_LAB_REDIS_BUSY_PORT=$1"; }
