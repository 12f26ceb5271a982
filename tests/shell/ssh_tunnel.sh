#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# doc/kq7d.md's recipe for a board without a broker: one Pi's kq7d socket forwarded over SSH
# (ssh -L LOCAL.sock:REMOTE.sock) and the local socket given to kq7ctl as the port. Against an
# sshd of the test's own on 127.0.0.1 at a free port, with its own host key and the test's key
# authorised, all in a folder of its own; skipped (status 77) where sshd is not installed.
#   ssh_tunnel.sh KQ7SIM KQ7D KQ7CTL
set -euo pipefail
kq7sim=$1 kq7d=$2 kq7ctl=$3
sshd=$(command -v sshd || echo /usr/sbin/sshd)
if [ ! -x "$sshd" ] || ! command -v ssh >/dev/null || ! command -v ssh-keygen >/dev/null; then
    echo "ssh_tunnel: sshd or ssh not found (Debian: openssh-server, openssh-client): skipped"
    exit 77
fi
dir=$(mktemp -d /tmp/kq7-ssh-XXXXXX)
pids=()
cleanup() {
    local p
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    rm -rf "$dir"
}
trap cleanup EXIT
fail() { echo "ssh_tunnel: $*"; for f in "$dir"/*.log; do echo "--- $f"; cat "$f"; done; exit 1; }

ssh-keygen -q -t ed25519 -N '' -f "$dir/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$dir/user_key"
cp "$dir/user_key.pub" "$dir/authorized_keys"
chmod 600 "$dir/authorized_keys"
# sshd run as root wants its privilege separation folder, which the system makes at boot.
[ "$(id -u)" != 0 ] || [ -d /run/sshd ] || mkdir -p -m 0755 /run/sshd

# sshd binds its port itself, so a port found free may be taken before it does (CI runs its
# groups side by side): an sshd that cannot bind it ends, and is started again on another. It
# counts as started once its own log says it listens.
start_sshd() {
    local candidate=$1
    cat >"$dir/sshd_config" <<CONF
Port $candidate
ListenAddress 127.0.0.1
HostKey $dir/host_key
AuthorizedKeysFile $dir/authorized_keys
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
PermitRootLogin prohibit-password
AllowStreamLocalForwarding yes
PidFile $dir/sshd.pid
CONF
    "$sshd" -D -e -f "$dir/sshd_config" 2>"$dir/sshd.log" &
    local pid=$!
    for _ in $(seq 400); do
        if grep -q "Server listening on 127.0.0.1 port $candidate" "$dir/sshd.log"; then
            pids+=("$pid")
            return 0
        fi
        kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null || true; return 1; }
        sleep 0.05
    done
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    fail "sshd neither listened nor ended"
}
port=
for _ in $(seq 20); do
    candidate=$((20000 + RANDOM % 30000))
    (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null && continue # in use already
    if start_sshd "$candidate"; then port=$candidate; break; fi
done
[ -n "$port" ] || fail "sshd could not bind a free port in 20 tries"

"$kq7sim" --a2d 3=777 --link "$dir/board" >"$dir/kq7sim.out" 2>"$dir/kq7sim.log" &
pids+=($!)
for _ in $(seq 200); do [ -e "$dir/board" ] && break; sleep 0.05; done
"$kq7d" --socket "$dir/kq7d.sock" "$dir/board" 2>"$dir/kq7d.log" &
pids+=($!)
for _ in $(seq 200); do [ -S "$dir/kq7d.sock" ] && break; sleep 0.05; done
[ -S "$dir/kq7d.sock" ] || fail "kq7d did not serve its socket"

# The recipe, as a user runs it (here with the test's own keys and known hosts).
ssh -N -o BatchMode=yes -o ExitOnForwardFailure=yes -o StrictHostKeyChecking=accept-new \
    -o UserKnownHostsFile="$dir/known_hosts" -o IdentitiesOnly=yes -i "$dir/user_key" \
    -p "$port" -L "$dir/local.sock:$dir/kq7d.sock" "$(id -un)@127.0.0.1" 2>"$dir/ssh.log" &
pids+=($!)
for _ in $(seq 200); do [ -S "$dir/local.sock" ] && break; sleep 0.05; done
[ -S "$dir/local.sock" ] || fail "ssh made no local socket"

out=$("$kq7ctl" "$dir/local.sock" a2d 3 writeee 9 0x5a readee 9) || fail "kq7ctl failed: $out"
[ "$out" = "$(printf '777\n90')" ] || fail "kq7ctl through the tunnel printed: $out"
echo "ssh_tunnel: kq7ctl through ssh -L reached kq7d: $(echo "$out" | tr '\n' ' ')"
