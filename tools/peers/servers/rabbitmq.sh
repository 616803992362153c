# RabbitMQ 3.10 on loopback: the ZAMQP tests and the amqp branches. Three
# ports: AMQP, Erlang distribution and the node's own epmd, which runs in the
# foreground inside the server's process group so stopping the group ends it
# too. guest/guest works over loopback; the user "mirth" (password "mirth")
# is the application's default AMQP credential, added so a connection
# without credentials can log in. The user "zulvar-ro" (the password below)
# may read every queue of "/" and write and configure nothing, so the tests
# see the broker refuse a publish.

RABBITMQ_LAB_RO_USER=zulvar-ro
RABBITMQ_LAB_RO_PASSWORD=zulvar-ro-pw

rabbitmq_packages() { echo rabbitmq-server; }

rabbitmq_available() { [ -x /usr/lib/rabbitmq/bin/rabbitmq-server ]; }

rabbitmq_ports() { echo 3; }

rabbitmq_ready_seconds=120

rabbitmq_env_vars() {
  local dir=$1 port=$2 dist=$3 epmd=$4
  export HOME=$dir
  export RABBITMQ_NODENAME=zulvarlab$port@localhost
  export RABBITMQ_NODE_IP_ADDRESS=127.0.0.1
  export RABBITMQ_NODE_PORT=$port
  export RABBITMQ_DIST_PORT=$dist
  export ERL_EPMD_PORT=$epmd
  export ERL_EPMD_ADDRESS=127.0.0.1
  export RABBITMQ_MNESIA_BASE=$dir/mnesia
  export RABBITMQ_LOG_BASE=$dir/log
  export RABBITMQ_CONFIG_FILE=$dir/rabbitmq.conf
  export RABBITMQ_ADVANCED_CONFIG_FILE=$dir/advanced.config
  export RABBITMQ_ENABLED_PLUGINS_FILE=$dir/enabled_plugins
  export RABBITMQ_PID_FILE=$dir/rabbit.pid
  export RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1}"
  export RABBITMQ_CTL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1}"
}

rabbitmq_start() {
  local dir=$1
  rabbitmq_env_vars "$@"
  mkdir -p "$RABBITMQ_MNESIA_BASE" "$RABBITMQ_LOG_BASE"
  echo "listeners.tcp.1 = 127.0.0.1:$2" >"$RABBITMQ_CONFIG_FILE"
  echo "[]." >"$RABBITMQ_ADVANCED_CONFIG_FILE"
  echo "[]." >"$RABBITMQ_ENABLED_PLUGINS_FILE"
  epmd -port "$4" -address 127.0.0.1 >"$dir/epmd.log" 2>&1 &
  exec /usr/lib/rabbitmq/bin/rabbitmq-server
}

rabbitmq_ready() {
  (
    rabbitmq_env_vars "$@"
    [ -f "$RABBITMQ_PID_FILE" ] || exit 1
    ctl=/usr/lib/rabbitmq/bin/rabbitmqctl
    "$ctl" -q await_startup --timeout 60 || exit 1
    if ! "$ctl" -q list_users | grep -q '^mirth'; then
      "$ctl" -q add_user mirth mirth && "$ctl" -q set_permissions -p / mirth '.*' '.*' '.*' || exit 1
    fi
    if ! "$ctl" -q list_users | grep -q "^$RABBITMQ_LAB_RO_USER"; then
      "$ctl" -q add_user "$RABBITMQ_LAB_RO_USER" "$RABBITMQ_LAB_RO_PASSWORD" &&
        "$ctl" -q set_permissions -p / "$RABBITMQ_LAB_RO_USER" '^$' '^$' '.*' || exit 1
    fi
  )
}

rabbitmq_stop() {
  (
    rabbitmq_env_vars "$@"
    /usr/lib/rabbitmq/bin/rabbitmqctl -q stop
  )
}

rabbitmq_env() {
  echo "export ZULVAR_LAB_RABBITMQ_PORT=$1"
  echo "export ZULVAR_LAB_RABBITMQ_RO_USER=$RABBITMQ_LAB_RO_USER"
  echo "export ZULVAR_LAB_RABBITMQ_RO_PASSWORD=$RABBITMQ_LAB_RO_PASSWORD"
}
