# MariaDB 10.11: the real server of the MySQL client tests. Users made on the
# first ready check: zt/zpw (mysql_native_password, all privileges), zsock/xpw
# (IDENTIFIED VIA unix_socket OR mysql_native_password, so a TCP login gets an
# auth switch), zed/epw (ed25519, a plugin the client refuses), zown/opw
# (rights on its own database zown only); database ztest. Packets up to 64
# MiB (rows and queries over 16 MiB).

mariadb_packages() { echo mariadb-server mariadb-client; }

mariadb_available() { command -v mariadbd >/dev/null 2>&1 && command -v mariadb-install-db >/dev/null 2>&1; }

mariadb_ports() { echo 1; }

mariadb_ready_seconds=60

mariadb_start() {
  local dir=$1 port=$2
  # Without these flags root over TCP gets ERROR 1698 and anonymous users
  # shadow user@'%'.
  # Character set fixed here (utf8mb4), never taken from the environment.
  LANG=C.UTF-8 LC_ALL=C.UTF-8 mariadb-install-db --no-defaults --datadir="$dir/data" --user=root --auth-root-authentication-method=normal \
    --skip-test-db >"$dir/install.log" 2>&1
  LANG=C.UTF-8 LC_ALL=C.UTF-8 exec mariadbd --no-defaults --user=root --datadir="$dir/data" --port="$port" --bind-address=127.0.0.1 \
    --socket="$dir/sock" --innodb-log-file-size=8M --skip-name-resolve --max-allowed-packet=64M \
    --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci
}

mariadb_ready() {
  local dir=$1 port=$2 have
  have=$(mariadb --no-defaults -h127.0.0.1 -P"$port" -uroot -N -B -e \
    "SELECT COUNT(*) FROM information_schema.PLUGINS WHERE PLUGIN_NAME = 'ed25519'") || return 1
  if [ "$have" = 0 ]; then
    mariadb --no-defaults -h127.0.0.1 -P"$port" -uroot -e "INSTALL SONAME 'auth_ed25519'" || return 1
  fi
  mariadb --no-defaults -h127.0.0.1 -P"$port" -uroot -e "
    CREATE DATABASE IF NOT EXISTS ztest;
    CREATE USER IF NOT EXISTS 'zt'@'%' IDENTIFIED BY 'zpw';
    GRANT ALL ON *.* TO 'zt'@'%';
    CREATE USER IF NOT EXISTS 'zsock'@'%' IDENTIFIED VIA unix_socket OR mysql_native_password USING PASSWORD('xpw');
    CREATE USER IF NOT EXISTS 'zed'@'%' IDENTIFIED VIA ed25519 USING PASSWORD('epw');
    CREATE DATABASE IF NOT EXISTS zown;
    CREATE USER IF NOT EXISTS 'zown'@'%' IDENTIFIED BY 'opw';
    GRANT ALL ON zown.* TO 'zown'@'%';"
}

mariadb_env() { echo "export ZULVAR_LAB_MARIADB_PORT=$1"; }
