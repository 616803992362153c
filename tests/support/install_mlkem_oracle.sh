#!/usr/bin/env bash
# Installs the ML-KEM-768 oracle of the TLS tests, @noble/post-quantum 0.2.1
# (pure JavaScript; works with node 18 and later) with its one dependency,
# from the npm registry into DIR/node_modules, through npm itself, which
# checks each package against the integrity the registry publishes.
#   tests/support/install_mlkem_oracle.sh DIR
set -euo pipefail
DIR=${1:?folder}
[ -f "$DIR/node_modules/@noble/post-quantum/package.json" ] && exit 0
mkdir -p "$DIR"
# No lock file, no audit or funding notes: a test folder, not a project.
npm install --prefix "$DIR" --no-save --no-package-lock --no-audit --no-fund --loglevel=error \
  @noble/post-quantum@0.2.1 @noble/hashes@1.6.0 >&2
