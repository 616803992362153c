# A second MariaDB 10.11, set up as mariadb.sh's (the same users and
# database): the other server behind a round-robin balancer in the MySQL
# client's deadline tests.

mariadb2_packages() { mariadb_packages; }

mariadb2_available() { mariadb_available; }

mariadb2_ports() { echo 1; }

mariadb2_ready_seconds=60

mariadb2_start() { mariadb_start "$@"; }

mariadb2_ready() { mariadb_ready "$@"; }

mariadb2_env() { echo "export ZULVAR_LAB_MARIADB2_PORT=$1"; }
