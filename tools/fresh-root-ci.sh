#!/usr/bin/env bash
# Runs .ci/run the way CI does on a new machine: in a fresh minimal Debian 12
# root (debootstrap, variant minbase: nothing installed beyond the base), on a
# clean clone of this repository's committed HEAD with a read-only copy of
# ../shared beside it, as root, CI=true, no standard input, an environment
# without LANG, optionally pinned to N cores. A package the tests need but the
# scripts do not install, or a test that depends on the machine it was
# written on, fails here.
#
#   sudo tools/fresh-root-ci.sh [--cores N] [--keep] [--dir DIR]
#
# --cores N  pin the run to the first N cores (nproc inside then says N)
# --keep     leave the root folder in place afterwards (default: removed)
# --dir DIR  where to make the root (default: a new folder under /var/tmp)
# The log goes to standard output and to DIR.log; the exit code is .ci/run's.
# Packages come from the mirror this machine's apt uses. The lab's servers
# listen on 127.0.0.1 only, as in every run.
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
REPO=$(cd "$HERE/.." && pwd)
CORES=""
KEEP=0
DIR=""
while [ $# -gt 0 ]; do
  case "$1" in
    --cores) CORES=$2; shift 2 ;;
    --keep) KEEP=1; shift ;;
    --dir) DIR=$2; shift 2 ;;
    *) echo "usage: $0 [--cores N] [--keep] [--dir DIR]" >&2; exit 2 ;;
  esac
done
[ "$(id -u)" = 0 ] || { echo "fresh-root-ci: run as root (debootstrap and chroot need it)" >&2; exit 2; }
[ -d "$REPO/../shared" ] || { echo "fresh-root-ci: no shared/ folder beside the repository" >&2; exit 2; }

if ! command -v debootstrap >/dev/null 2>&1; then
  DEBIAN_FRONTEND=noninteractive apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap
fi

# The Debian archive this machine's apt reads (deb822 or one-line form).
mirror() {
  local m
  m=$(awk '/^URIs:/ && $2 !~ /security/ {print $2; exit}' /etc/apt/sources.list.d/*.sources 2>/dev/null || true)
  [ -n "$m" ] || m=$(awk '/^deb / && $0 !~ /security/ {print $2; exit}' /etc/apt/sources.list 2>/dev/null || true)
  echo "$m"
}

[ -n "$DIR" ] || DIR=$(mktemp -d /var/tmp/zulvar-fresh-root.XXXXXX)
# The root's own folder is its "/": 0755 as on any machine (mktemp made it
# 0700, which keeps every server that runs as another user out of it).
chmod 755 "$DIR"
LOG="$DIR.log"
MOUNTS=()

cleanup() {
  local p m i
  # Anything still running inside the root (a server the lab failed to stop)
  # would keep its mounts busy.
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/root" 2>/dev/null)" = "$DIR" ] && kill -KILL "${p#/proc/}" 2>/dev/null || true
  done
  for (( i=${#MOUNTS[@]}-1; i>=0; i-- )); do
    m=${MOUNTS[$i]}
    umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true
  done
  if [ "$KEEP" = 0 ]; then
    rm -rf --one-file-system "$DIR"
  else
    echo "fresh-root-ci: root kept in $DIR"
  fi
}
trap cleanup EXIT

start=$(date +%s)
echo "== fresh root: debootstrap bookworm (minbase) into $DIR"
debootstrap --variant=minbase bookworm "$DIR" "$(mirror)" >"$DIR.debootstrap.log" 2>&1 ||
  { tail -n 20 "$DIR.debootstrap.log" >&2; exit 1; }
# The same archives as this machine (updates and security too).
rm -f "$DIR/etc/apt/sources.list"
cp /etc/apt/sources.list.d/debian.sources "$DIR/etc/apt/sources.list.d/" 2>/dev/null ||
  cp /etc/apt/sources.list "$DIR/etc/apt/sources.list"
cp /etc/resolv.conf "$DIR/etc/resolv.conf"
# A machine whose network passes through a proxy of its own trusts that
# proxy's certificate authority; the root trusts it too (ca-certificates,
# installed by .ci/run, adds every file here to the system store, and node,
# which carries its own list, reads the store through NODE_EXTRA_CA_CERTS).
extra_ca=()
if ls /usr/local/share/ca-certificates/*.crt >/dev/null 2>&1; then
  mkdir -p "$DIR/usr/local/share/ca-certificates"
  cp /usr/local/share/ca-certificates/*.crt "$DIR/usr/local/share/ca-certificates/"
  extra_ca=(NODE_EXTRA_CA_CERTS=/etc/ssl/certs/ca-certificates.crt)
fi
# Debian's standard hosts file: localhost is 127.0.0.1 and ::1.
printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' >"$DIR/etc/hosts"

mnt() {  # mnt TYPE SOURCE TARGET [OPTIONS]
  mkdir -p "$3"
  mount -t "$1" ${4:+-o "$4"} "$2" "$3"
  MOUNTS+=("$3")
}
mnt proc proc "$DIR/proc"
mnt sysfs sysfs "$DIR/sys"
mkdir -p "$DIR/dev"; mount --bind /dev "$DIR/dev"; MOUNTS+=("$DIR/dev")
mnt devpts devpts "$DIR/dev/pts" "newinstance,ptmxmode=0666"
mnt tmpfs tmpfs "$DIR/dev/shm" "mode=1777"
mnt tmpfs tmpfs "$DIR/tmp" "mode=1777"

echo "== fresh root: clean clone of $(git -C "$REPO" rev-parse --short HEAD)"
mkdir -p "$DIR/work"
git clone --quiet --no-hardlinks "$REPO" "$DIR/work/main"
cp -r "$REPO/../shared" "$DIR/work/shared"
chmod -R a-w "$DIR/work/shared"
echo "== fresh root: set up in $(( $(date +%s) - start )) s"

pin=()
if [ -n "$CORES" ]; then pin=(taskset -c "0-$((CORES - 1))"); fi
echo "== fresh root: bash .ci/run${CORES:+ on $CORES cores}; log in $LOG"
rc=0
"${pin[@]}" chroot "$DIR" /usr/bin/env -i HOME=/root CI=true TERM=dumb "${extra_ca[@]}" \
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  bash -c 'cd /work/main && bash .ci/run' </dev/null 2>&1 | tee "$LOG" || rc=$?
echo "== fresh root: .ci/run exit $rc after $(( $(date +%s) - start )) s in all"
exit "$rc"
