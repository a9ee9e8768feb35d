#!/usr/bin/env bash
# On a network made by the CTest fixture: losing and restoring a path, random loss, a stalled
# path and refused sends.
#   link-loss.sh <network name>
set -euo pipefail
[ "$(id -u)" = 0 ] || { echo "skipped: needs root for network namespaces"; exit 77; }
here=$(cd "$(dirname "$0")" && pwd)
testnet="$here/testnet"
name=${1?network name}
eval "$("$testnet" vars "$name")"
far=$NET_FAR_ADDR cns=$NET_CLIENT fns=$NET_FAR
eth_addr=$NET_ADDR_eth0 wlan_addr=$NET_ADDR_wlan0
out=$(mktemp)
ip netns exec "$fns" node "$here/udp-echo.js" serve --addr "$far" --port 7001 > "$out" &
echo_pid=$!
cleanup() {
  kill "$echo_pid" 2>/dev/null || true
  rm -f "$out"
  "$testnet" loss "$name" eth0 0 >/dev/null 2>&1 || true
  "$testnet" stall "$name" wlan0 off both >/dev/null 2>&1 || true
  "$testnet" refuse "$name" wlan0 off both >/dev/null 2>&1 || true
  "$testnet" link "$name" wlan0 up >/dev/null 2>&1 || true
}
trap cleanup EXIT
for _ in $(seq 100); do grep -q ready "$out" && break; sleep 0.1; done

fail() { echo "FAIL: $*" >&2; exit 1; }
probe() { ip netns exec "$cns" node "$here/udp-echo.js" probe --bind "$1" --to "$far" --port 7001 --timeout "${2:-5000}" >/dev/null 2>&1; }

probe "$eth_addr" || fail "eth0 before"
probe "$wlan_addr" || fail "wlan0 before"

"$testnet" link "$name" wlan0 down
probe "$wlan_addr" 500 && fail "wlan0 still carries traffic while down"
# Nothing from a downed path may fall back onto another one.
ip -n "$cns" route get "$far" from "$wlan_addr" >/dev/null 2>&1 && fail "wlan0 traffic still has a route"
probe "$eth_addr" || fail "eth0 while wlan0 is down"
"$testnet" link "$name" wlan0 up
probe "$wlan_addr" || fail "wlan0 after it came back"
echo "ok: link down/up"

# The default route follows the first path; it must come back with it too.
"$testnet" link "$name" eth0 down
"$testnet" link "$name" eth0 up
ip -n "$cns" route show default | grep -q "dev eth0" || fail "main default route not restored"

for dir in in out; do
  "$testnet" loss "$name" eth0 100 "$dir"
  probe "$eth_addr" 500 && fail "eth0 passes traffic with 100% loss ($dir)"
  probe "$wlan_addr" || fail "wlan0 hit by eth0's loss ($dir)"
  "$testnet" loss "$name" eth0 0 "$dir"
  probe "$eth_addr" || fail "eth0 after clearing loss ($dir)"
done
echo "ok: total loss each way"

"$testnet" loss "$name" eth0 50
got=$(ip netns exec "$cns" ping -q -n -c 40 -i 0.01 -W 1 -I "$eth_addr" "$far" | grep -o '[0-9]* received' | cut -d' ' -f1)
"$testnet" loss "$name" eth0 0
# 50% each way: about a quarter of the round trips survive.
[ "$got" -gt 0 ] && [ "$got" -lt 40 ] || fail "50% loss let $got of 40 round trips through"
echo "ok: partial loss ($got/40 round trips)"

# A stall holds what is sent in its queue (the backlog grows) instead of dropping it, in the
# direction asked for only; removing it lets the path carry traffic again.
# The bucket starts with one burst (1600 bytes) that passes: a few pings use it up first.
backlog() { ip netns exec "$1" tc -s qdisc show dev "$2" | awk '/backlog/ {sub(/p$/, "", $3); print $3; exit}'; }
fill() { ip netns exec "$1" ping -q -n -c 20 -i 0.002 -s 200 -W 1 -I "$2" "$3" >/dev/null 2>&1 || true; }
for dir in out in; do
  "$testnet" stall "$name" wlan0 on "$dir"
  if [ "$dir" = out ]; then fill "$cns" "$wlan_addr" "$far"; else fill "$fns" "$NET_GW_wlan0" "$wlan_addr"; fi
  probe "$wlan_addr" 500 && fail "wlan0 carries traffic while stalled ($dir)"
  probe "$eth_addr" || fail "eth0 hit by wlan0's stall ($dir)"
  if [ "$dir" = out ]; then held=$(backlog "$cns" wlan0); else held=$(backlog "$fns" f-wlan0); fi
  [ "${held:-0}" -gt 0 ] || fail "nothing held in the stalled queue ($dir)"
  "$testnet" stall "$name" wlan0 off "$dir"
  probe "$wlan_addr" || fail "wlan0 after the stall ($dir)"
done
"$testnet" stall "$name" wlan0 on out
ip netns exec "$fns" tc qdisc show dev f-wlan0 | grep -q tbf && fail "out stalls the far end too"
"$testnet" stall "$name" wlan0 off
echo "ok: stall each way"

# Refused sends fail at once on the sender's side; the other path is untouched.
"$testnet" refuse "$name" wlan0 on
probe "$wlan_addr" 500 && fail "wlan0 sends while refused"
probe "$eth_addr" || fail "eth0 hit by wlan0's refusal"
ip netns exec "$cns" ping -q -n -c 1 -W 1 -I "$wlan_addr" "$far" >/dev/null 2>&1 && fail "ping leaves a refused path"
"$testnet" refuse "$name" wlan0 off
probe "$wlan_addr" || fail "wlan0 after its sends are allowed again"
echo "ok: refused sends"
