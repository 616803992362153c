#!/usr/bin/env bash
# One TLS 1.2 handshake between openssl s_server and s_client on 127.0.0.1;
# prints the ServerKeyExchange signature check's inputs taken from s_client's
# -msg trace: scheme (hex), client random || server random || ECDH
# parameters (hex), signature (hex).
#   ske_capture.sh CERT KEY CIPHER CLIENT_SIGALGS [SERVER_OPTION...]
set -u
cert=$1 key=$2 cipher=$3 sigalgs=$4
shift 4
work=$(mktemp -d)
server= drain=
cleanup() {
  [ -n "$server" ] && kill $server 2>/dev/null && wait $server 2>/dev/null
  [ -n "$drain" ] && wait $drain 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
mkfifo "$work/in" "$work/out"
# s_server's stdin: a pipe that never delivers data nor EOF (opened for
# reading and writing). Unless -quiet, s_server drops the connection when its
# stdin reaches EOF (even with -ign_eof) - mid-handshake, which s_client
# reports as decode_error - and -quiet would also hide the ACCEPT line
# waited for here.
exec 4<>"$work/in"
for attempt in 1 2 3 4 5; do
  port=$((20000 + RANDOM % 12000))
  openssl s_server -accept 127.0.0.1:$port -naccept 1 -tls1_2 -cert "$cert" -key "$key" -cipher "$cipher" \
    "$@" <&4 >"$work/out" 2>&1 &
  server=$!
  # ACCEPT once it listens; end of output without it when it could not
  # listen (port taken): another port then.
  exec 3<"$work/out"
  listening=
  while IFS= read -r line <&3; do
    if [ "$line" = ACCEPT ]; then listening=1; break; fi
  done
  if [ -n "$listening" ]; then
    # Keep its log flowing so it never blocks on a full pipe.
    cat <&3 >"$work/server.log" &
    drain=$!
    exec 3<&-
    openssl s_client -connect 127.0.0.1:$port -tls1_2 -msg -sigalgs "$sigalgs" -curves P-256:P-384 \
      </dev/null >"$work/client.log" 2>&1
    break
  fi
  exec 3<&-
  wait $server 2>/dev/null
  server=
done
python3 - "$work/client.log" <<'PY'
import re, sys
blocks, cur = [], None
for line in open(sys.argv[1]):
    if line.startswith(('>>> ', '<<< ')):
        cur = [line, bytearray()]
        blocks.append(cur)
    elif cur is not None and re.match(r'^    ([0-9a-f]{2} ?)+$', line.rstrip('\n')):
        cur[1] += bytes.fromhex(line.strip())
    else:
        cur = None
def find(name):
    for head, data in blocks:
        if 'Handshake' in head and head.rstrip().endswith(name):
            return bytes(data)
    sys.exit('no ' + name)
ch, sh, ske = find('ClientHello'), find('ServerHello'), find('ServerKeyExchange')
body = ske[4:]
params_len = 1 + 2 + 1 + body[3]
params = body[:params_len]
scheme = body[params_len:params_len + 2]
sig_len = int.from_bytes(body[params_len + 2:params_len + 4], 'big')
sig = body[params_len + 4:params_len + 4 + sig_len]
print(scheme.hex(), (ch[6:38] + sh[6:38] + params).hex(), sig.hex())
PY
