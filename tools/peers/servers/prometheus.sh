# Prometheus 2.42 scraping itself, with Basic authentication through
# --web.config.file (user "lab", password "lab-prom-pw", bcrypt hash made by
# python3-bcrypt at start): the ZPrometheus tests and the prometheus branches.

prometheus_packages() { echo prometheus python3-bcrypt; }

prometheus_available() {
  command -v prometheus >/dev/null 2>&1 && /usr/bin/python3 -c 'import bcrypt' 2>/dev/null
}

prometheus_ready_seconds=40

prometheus_start() {
  local dir=$1 port=$2 hash
  hash=$(/usr/bin/python3 -c 'import bcrypt; print(bcrypt.hashpw(b"lab-prom-pw", bcrypt.gensalt(rounds=4)).decode())')
  cat >"$dir/web.yml" <<CONF
basic_auth_users:
  lab: $hash
CONF
  cat >"$dir/prom.yml" <<CONF
global:
  scrape_interval: 1s
  evaluation_interval: 1s
scrape_configs:
  - job_name: lab
    basic_auth:
      username: lab
      password: lab-prom-pw
    static_configs:
      - targets: ['127.0.0.1:$port']
CONF
  exec prometheus --config.file="$dir/prom.yml" --storage.tsdb.path="$dir/data" \
    --web.listen-address="127.0.0.1:$port" --web.config.file="$dir/web.yml"
}

# Ready once the first scrape of itself is stored: "up" has a sample.
prometheus_ready() {
  local port=$2
  curl -fsS --max-time 2 -u lab:lab-prom-pw "http://127.0.0.1:$port/api/v1/query?query=up" | grep -q '"value"'
}

prometheus_env() { echo "export ZULVAR_LAB_PROMETHEUS_PORT=$1"; }
