# A standalone ZooKeeper 3.8 on loopback: the ZZooKeeper tests and the
# zookeeper branches.

zookeeper_packages() { echo zookeeper; }

zookeeper_available() { [ -f /usr/share/java/zookeeper.jar ] && command -v java >/dev/null 2>&1; }

zookeeper_ready_seconds=60

zookeeper_start() {
  local dir=$1 port=$2
  mkdir -p "$dir/data"
  cat >"$dir/zoo.cfg" <<CONF
tickTime=2000
dataDir=$dir/data
clientPort=$port
clientPortAddress=127.0.0.1
admin.enableServer=false
4lw.commands.whitelist=ruok,srvr
CONF
  # No performance-data file and no temporary files in the machine's /tmp:
  # the JVM would leave its hsperfdata folder there after every run.
  exec java -XX:-UsePerfData -Djava.io.tmpdir="$dir" -Dzookeeper.log.dir="$dir" -cp '/usr/share/java/*' \
    org.apache.zookeeper.server.ZooKeeperServerMain "$dir/zoo.cfg"
}

zookeeper_ready() {
  local port=$2 line
  exec 3<>"/dev/tcp/127.0.0.1/$port" || return 1
  printf 'ruok' >&3
  read -r -t 2 line <&3
  exec 3<&-
  [ "$line" = imok ]
}

zookeeper_env() { echo "export ZULVAR_LAB_ZOOKEEPER_PORT=$1"; }
