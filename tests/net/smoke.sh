#!/usr/bin/env bash
# A two-path network: each path answers ping and UDP from its own address, names resolve to
# the far side, and teardown leaves nothing behind.
set -euo pipefail
[ "$(id -u)" = 0 ] || { echo "skipped: needs root for network namespaces"; exit 77; }
here=$(cd "$(dirname "$0")" && pwd)
testnet="$here/testnet"
name="smoke-$$-$RANDOM"
out=$(mktemp)
trap '"$testnet" down "$name" >/dev/null 2>&1 || true; rm -f "$out"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

info=$("$testnet" up "$name" --paths eth0,wlan0 --host extra.test --owner $$)
eval "$("$testnet" vars "$name")"
# The JSON description says the same as the shell one.
node -e '
  const j = JSON.parse(process.argv[1]);
  const want = process.argv.slice(2);
  const got = [j.client, j.far, j.farAddrs[0], ...j.paths.flatMap((p) => [p.name, p.addr, p.farAddr])];
  if (JSON.stringify(got) !== JSON.stringify(want)) { console.error("info", got, "vars", want); process.exit(1); }
' "$info" "$NET_CLIENT" "$NET_FAR" "$NET_FAR_ADDR" \
  eth0 "$NET_ADDR_eth0" "$NET_GW_eth0" wlan0 "$NET_ADDR_wlan0" "$NET_GW_wlan0" || fail "info and vars differ"

# Only lo and the two paths, with the names the service classifies by.
links=$(ip -n "$NET_CLIENT" -o link show | awk -F': ' '{print $2}' | cut -d@ -f1 | sort | tr '\n' ' ')
[ "$links" = "eth0 lo wlan0 " ] || fail "client links are '$links'"

resolved=$(ip netns exec "$NET_CLIENT" getent ahostsv4 stun.test api.streamhop.test extra.test shp.streamhop.test | awk '$2 == "STREAM" {print $1}' | tr '\n' ' ')
want="$NET_FAR_ADDR $NET_FAR_ADDR $NET_FAR_ADDR 127.0.0.1 "
[ "$resolved" = "$want" ] || fail "names resolve to '$resolved', want '$want'"

ip netns exec "$NET_FAR" node "$here/udp-echo.js" serve --addr "$NET_FAR_ADDR" --port 7000 > "$out" &
for _ in $(seq 100); do grep -q ready "$out" && break; sleep 0.1; done
grep -q ready "$out" || fail "udp echo did not start"

for path in $NET_PATHS; do
  addr_var="NET_ADDR_$path"; addr=${!addr_var}
  ip netns exec "$NET_CLIENT" ping -q -c 1 -W 5 -I "$addr" "$NET_FAR_ADDR" >/dev/null || fail "ping from $path ($addr)"
  # The route that a socket bound to this address takes must be this path's link.
  dev=$(ip -n "$NET_CLIENT" route get "$NET_FAR_ADDR" from "$addr" | grep -o 'dev [^ ]*' | cut -d' ' -f2)
  [ "$dev" = "$path" ] || fail "traffic from $addr leaves by '$dev', want $path"
  reply=$(ip netns exec "$NET_CLIENT" node "$here/udp-echo.js" probe --bind "$addr" --to "$NET_FAR_ADDR" --port 7000 --timeout 5000) \
    || fail "udp from $path"
  [[ "$reply" == *"\"from\":\"$addr:"* ]] || fail "far side saw '$reply' for path $path, want $addr"
  echo "ok: $path $addr -> $NET_FAR_ADDR, seen from $addr"
done

"$testnet" down "$name"
"$testnet" down "$name" # idempotent
for ns in "$NET_CLIENT" "$NET_FAR"; do
  [ ! -e "/run/netns/$ns" ] || fail "namespace $ns left"
  [ ! -e "/etc/netns/$ns" ] || fail "/etc/netns/$ns left"
done
if ip netns list | grep -q "$name"; then fail "namespaces left: $(ip netns list | grep "$name")"; fi
if ip link show f-eth0 >/dev/null 2>&1; then fail "a veth end leaked into this namespace"; fi
if "$testnet" list | grep -qx "$name"; then fail "state left"; fi
echo "ok: teardown complete"
