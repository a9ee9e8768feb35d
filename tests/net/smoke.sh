#!/usr/bin/env bash
# A two-path network: each path answers ping and UDP from its own address, names resolve to
# the far side, and teardown leaves nothing behind.
set -euo pipefail
[ "$(id -u)" = 0 ] || { echo "skipped: needs root for network namespaces"; exit 77; }
here=$(cd "$(dirname "$0")" && pwd)
testnet="$here/testnet"
name="smoke-$$-$RANDOM"
trap '"$testnet" down "$name" >/dev/null 2>&1 || true' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

info=$("$testnet" up "$name" --paths eth0,wlan0 --host extra.test --owner $$)
field() { node -e 'const j=JSON.parse(process.argv[1]); console.log(eval("j."+process.argv[2]))' "$info" "$1"; }
far=$(field 'farAddrs[0]')
cns=$(field client)
fns=$(field far)

# Only lo and the two paths, with the names the service classifies by.
links=$(ip -n "$cns" -o link show | awk -F': ' '{print $2}' | cut -d@ -f1 | sort | tr '\n' ' ')
[ "$links" = "eth0 lo wlan0 " ] || fail "client links are '$links'"

for host in stun.test api.streamhop.test extra.test; do
  got=$(ip netns exec "$cns" getent hosts "$host" | awk '{print $1}')
  [ "$got" = "$far" ] || fail "$host resolves to '$got', want $far"
done
got=$(ip netns exec "$cns" getent hosts shp.streamhop.test | awk '{print $1}')
[ "$got" = 127.0.0.1 ] || fail "shp.streamhop.test resolves to '$got'"

ip netns exec "$fns" node "$here/udp-echo.js" serve --addr "$far" --port 7000 > "/tmp/$name-echo.out" &
echo_pid=$!
for _ in $(seq 50); do grep -q ready "/tmp/$name-echo.out" 2>/dev/null && break; sleep 0.1; done
grep -q ready "/tmp/$name-echo.out" || fail "udp echo did not start"
rm -f "/tmp/$name-echo.out"

for i in 0 1; do
  path=$(field "paths[$i].name")
  addr=$(field "paths[$i].addr")
  ip netns exec "$cns" ping -q -c 1 -W 2 -I "$addr" "$far" >/dev/null || fail "ping from $path ($addr)"
  # The route that a socket bound to this address takes must be this path's link.
  dev=$(ip -n "$cns" route get "$far" from "$addr" | grep -o 'dev [^ ]*' | cut -d' ' -f2)
  [ "$dev" = "$path" ] || fail "traffic from $addr leaves by '$dev', want $path"
  reply=$(ip netns exec "$cns" node "$here/udp-echo.js" probe --bind "$addr" --to "$far" --port 7000) \
    || fail "udp from $path"
  seen=$(node -e 'console.log(JSON.parse(process.argv[1]).from.split(":")[0])' "$reply")
  [ "$seen" = "$addr" ] || fail "far side saw $seen for path $path, want $addr"
  echo "ok: $path $addr -> $far seen as $seen"
done

kill "$echo_pid" 2>/dev/null || true
"$testnet" down "$name"
"$testnet" down "$name" # idempotent
for ns in "$cns" "$fns"; do
  [ ! -e "/run/netns/$ns" ] || fail "namespace $ns left"
  [ ! -e "/etc/netns/$ns" ] || fail "/etc/netns/$ns left"
done
ip netns list | grep -q "$name" && fail "namespaces left: $(ip netns list | grep "$name")"
ip link show f-eth0 >/dev/null 2>&1 && fail "a veth end leaked into this namespace"
"$testnet" list | grep -qx "$name" && fail "state left"
trap - EXIT
echo "ok: teardown complete"
