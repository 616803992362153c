# carbon-cache (graphite-carbon): the Graphite tests. Two ports: the
# plaintext line receiver, then the pickle receiver (the line port does not
# take pickle frames). Whisper files appear under DIR/whisper about a second
# after a metric arrives; python3-whisper reads them back.

graphite_packages() { echo graphite-carbon python3-whisper; }

graphite_available() { command -v carbon-cache >/dev/null 2>&1; }

graphite_ports() { echo 2; }

graphite_start() {
  local dir=$1 line=$2 pickle=$3
  mkdir -p "$dir/whisper" "$dir/lists" "$dir/log" "$dir/run" "$dir/rrd"
  cat >"$dir/carbon.conf" <<CONF
[cache]
STORAGE_DIR = $dir/
LOCAL_DATA_DIR = $dir/whisper/
WHITELISTS_DIR = $dir/lists/
CONF_DIR = $dir/
LOG_DIR = $dir/log/
PID_DIR = $dir/run/
USER =
ENABLE_LOGROTATION = False
MAX_CACHE_SIZE = inf
MAX_UPDATES_PER_SECOND = inf
MAX_CREATES_PER_MINUTE = inf
LINE_RECEIVER_INTERFACE = 127.0.0.1
LINE_RECEIVER_PORT = $line
ENABLE_UDP_LISTENER = False
PICKLE_RECEIVER_INTERFACE = 127.0.0.1
PICKLE_RECEIVER_PORT = $pickle
CACHE_QUERY_INTERFACE = 127.0.0.1
CACHE_QUERY_PORT = 0
LOG_LISTENER_CONNECTIONS = False
CONF
  cat >"$dir/storage-schemas.conf" <<CONF
[default]
pattern = .*
retentions = 1s:1h
CONF
  exec carbon-cache --config="$dir/carbon.conf" --nodaemon start
}

graphite_ready() {
  local line=$2 pickle=$3
  (exec 3<>"/dev/tcp/127.0.0.1/$line") 2>/dev/null && (exec 3<>"/dev/tcp/127.0.0.1/$pickle") 2>/dev/null
}

graphite_env() {
  local dir
  # The data folder start_one made for this server (LAB is lab.sh's own).
  dir=$(ls -d "$LAB"/graphite.* 2>/dev/null | head -n 1)
  echo "export ZULVAR_LAB_GRAPHITE_PORT=$1"
  echo "export ZULVAR_LAB_GRAPHITE_WHISPER=$dir/whisper"
  echo "export ZULVAR_LAB_GRAPHITE_PICKLE_PORT=$2"
}
