# PostgreSQL 15: the real server of the PostgreSQL client tests, run as the
# postgres user (it refuses root). One pg_hba.conf line per method: ztrust
# (trust), zpass/ppw (password), zmd5/mpw (md5, stored as MD5 so the server
# really asks for MD5), zscram/spw (scram-sha-256), zsasl (scram-sha-256, its
# password set by the SASLprep test); postgres itself trusted
# over loopback for the setup; databases owned by zscram: ztest, and zlatin1
# (LATIN1) and zeuccn (EUC_CN) for text in encodings other than UTF-8. TCP
# only: no Unix socket, whose path could pass the length limit in a deep
# checkout.

postgres_bin() { echo /usr/lib/postgresql/15/bin; }

postgres_packages() { echo postgresql; }

postgres_available() { [ -x "$(postgres_bin)/postgres" ] && id postgres >/dev/null 2>&1; }

postgres_ports() { echo 1; }

postgres_ready_seconds=60

postgres_start() {
  local dir=$1 port=$2 bin
  bin=$(postgres_bin)
  chown postgres "$dir"
  # The cluster's encoding and locale are fixed here, never taken from the
  # caller's environment: without LANG initdb makes a SQL_ASCII cluster.
  LANG=C.UTF-8 LC_ALL=C.UTF-8 setpriv --reuid postgres --regid postgres --init-groups -- "$bin/initdb" \
    -D "$dir/data" -U postgres --encoding=UTF8 --locale=C.UTF-8 \
    --auth-local=trust --auth-host=scram-sha-256 >"$dir/init.log" 2>&1
  cat >"$dir/data/pg_hba.conf" <<HBA
local all all trust
host all postgres 127.0.0.1/32 trust
host all ztrust 127.0.0.1/32 trust
host all zpass 127.0.0.1/32 password
host all zmd5 127.0.0.1/32 md5
host all zscram 127.0.0.1/32 scram-sha-256
host all zsasl 127.0.0.1/32 scram-sha-256
HBA
  LANG=C.UTF-8 LC_ALL=C.UTF-8 exec setpriv --reuid postgres --regid postgres --init-groups -- "$bin/postgres" \
    -D "$dir/data" -p "$port" \
    -c listen_addresses=127.0.0.1 -c unix_socket_directories=''
}

postgres_ready() {
  local dir=$1 port=$2
  psql -X -q -h 127.0.0.1 -p "$port" -U postgres -d postgres -v ON_ERROR_STOP=1 >/dev/null <<'SQL'
SET password_encryption = 'scram-sha-256';
SELECT 'CREATE ROLE ztrust LOGIN' WHERE NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'ztrust') \gexec
SELECT 'CREATE ROLE zpass LOGIN PASSWORD ''ppw''' WHERE NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'zpass') \gexec
SELECT 'CREATE ROLE zscram LOGIN PASSWORD ''spw''' WHERE NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'zscram') \gexec
SELECT 'CREATE ROLE zsasl LOGIN PASSWORD ''sasl''' WHERE NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'zsasl') \gexec
SET password_encryption = 'md5';
SELECT 'CREATE ROLE zmd5 LOGIN PASSWORD ''mpw''' WHERE NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'zmd5') \gexec
SELECT 'CREATE DATABASE ztest OWNER zscram' WHERE NOT EXISTS (SELECT 1 FROM pg_database WHERE datname = 'ztest') \gexec
SELECT 'CREATE DATABASE zlatin1 OWNER zscram ENCODING ''LATIN1'' LC_COLLATE ''C'' LC_CTYPE ''C'' TEMPLATE template0'
  WHERE NOT EXISTS (SELECT 1 FROM pg_database WHERE datname = 'zlatin1') \gexec
SELECT 'CREATE DATABASE zeuccn OWNER zscram ENCODING ''EUC_CN'' LC_COLLATE ''C'' LC_CTYPE ''C'' TEMPLATE template0'
  WHERE NOT EXISTS (SELECT 1 FROM pg_database WHERE datname = 'zeuccn') \gexec
SQL
}

postgres_stop() {
  local dir=$1
  setpriv --reuid postgres --regid postgres --init-groups -- "$(postgres_bin)/pg_ctl" -D "$dir/data" -m fast -w \
    stop >/dev/null 2>&1
}

postgres_env() { echo "export ZULVAR_LAB_POSTGRES_PORT=$1"; }
