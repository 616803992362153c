# OpenSSH's dynamic forwarding (ssh -D) as a SOCKS4a proxy (it speaks SOCKS4,
# SOCKS4a and SOCKS5): an sshd on 127.0.0.1 with keys made for this lab, and
# an ssh client logged in to it with a key, forwarding the proxy's
# connections. Two ports: the proxy's and sshd's.

sshsocks_packages() { echo openssh-server; }

sshsocks_available() {
  { command -v sshd >/dev/null 2>&1 || [ -x /usr/sbin/sshd ]; } && command -v ssh >/dev/null 2>&1
}

sshsocks_ports() { echo 2; }

sshsocks_start() {
  local dir=$1 port=$2 sshport=$3
  ssh-keygen -q -t ed25519 -N '' -C lab -f "$dir/host_key"
  ssh-keygen -q -t ed25519 -N '' -C lab -f "$dir/client_key"
  cp "$dir/client_key.pub" "$dir/authorized_keys"
  chmod 700 "$dir"
  cat >"$dir/sshd_config" <<CONF
ListenAddress 127.0.0.1:$sshport
HostKey $dir/host_key
AuthorizedKeysFile $dir/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
AllowTcpForwarding yes
PidFile $dir/sshd.pid
CONF
  # sshd insists on its privilege-separation folder.
  mkdir -p /run/sshd
  "$(command -v sshd || echo /usr/sbin/sshd)" -D -e -f "$dir/sshd_config" &
  local i
  for i in $(seq 1 50); do
    (exec 3<>"/dev/tcp/127.0.0.1/$sshport") 2>/dev/null && break
    sleep 0.1
  done
  exec ssh -N -F /dev/null -D "127.0.0.1:$port" -p "$sshport" -i "$dir/client_key" \
    -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes \
    -o ExitOnForwardFailure=yes -o ServerAliveInterval=30 "$(id -un)@127.0.0.1"
}

# A SOCKS4a connect to "localhost" at sshd's port is granted (00 5a): the
# proxy resolved the name itself.
sshsocks_ready() {
  local port=$2 sshport=$3 reply hi lo
  hi=$(printf '%03o' $((sshport >> 8)))
  lo=$(printf '%03o' $((sshport & 255)))
  reply=$(printf "\\004\\001\\$hi\\$lo\\000\\000\\000\\001\\000localhost\\000" | timeout 2 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port; cat >&3; head -c 8 <&3" | od -An -tx1 | tr -d ' \n')
  case "$reply" in 005a*) return 0 ;; esac
  return 1
}

sshsocks_env() { echo "export ZULVAR_LAB_SSHSOCKS_PORT=$1"; }
