#!/usr/bin/env bash
# Installs the ML-KEM-768 oracle of the TLS tests, @noble/post-quantum 0.2.1
# (pure JavaScript, works with Debian 12's node 18) and its one dependency,
# from the npm registry into DIR/node_modules. Each tarball is checked against
# the registry's published sha512 before it is unpacked. Needs curl, openssl,
# tar; not npm (Debian 12 packages it apart from node).
#   tests/support/install_mlkem_oracle.sh DIR
set -euo pipefail
DIR=${1:?folder}
fetch() {  # name version integrity
  local name=$1 version=$2 integrity=$3
  local target="$DIR/node_modules/@noble/$name"
  [ -f "$target/package.json" ] && return 0
  local tgz
  tgz=$(mktemp)
  curl -fsSL --retry 3 -o "$tgz" "https://registry.npmjs.org/@noble/$name/-/$name-$version.tgz"
  local got
  got="sha512-$(openssl dgst -sha512 -binary "$tgz" | base64 -w0)"
  if [ "$got" != "$integrity" ]; then
    rm -f "$tgz"
    echo "@noble/$name $version: checksum mismatch" >&2
    return 1
  fi
  mkdir -p "$target"
  tar -xzf "$tgz" -C "$target" --strip-components=1
  rm -f "$tgz"
}
fetch hashes 1.6.0 'sha512-YUULf0Uk4/mAA89w+k3+yUYh6NrEvxZa5T6SY3wlMvE2chHkxFUUIDI8/XW1QSC357iA5pSnqt7XEhvFOqmDyQ=='
fetch post-quantum 0.2.1 'sha512-ImgfMp9notXSEocz464o1AefYfFWEkkszKMGO+ZiTn73yIBFeNyEHKQUMS+SheJwSNymldSts6YyVcQDjcnVVg=='
