#!/usr/bin/env bash
# Self-test of the Go test peers: builds them (scripts/build-peers.sh), runs
# the codec unit tests, then drives hy2server with refclient and tcptool on
# loopback and checks what the client tests rely on. Stops only the processes
# it started, by PID. Exit status 0 when every check passed.
#
# Usage: tests/peer/selftest.sh      (OVRY_SKIP_DEPS=1 skips the apt step)
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
bin=$("$root/scripts/build-peers.sh") || { echo "selftest: build failed" >&2; exit 1; }
tmp=$(mktemp -d)
pids=()
fails=0
checks=0

cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  rm -rf "$tmp"
}
trap cleanup EXIT

pass() { checks=$((checks + 1)); echo "PASS $1"; }
fail() { checks=$((checks + 1)); fails=$((fails + 1)); echo "FAIL $1"; [ $# -gt 1 ] && echo "     $2"; }

# check NAME OUTPUT REGEX
check() { if [[ $2 =~ $3 ]]; then pass "$1"; else fail "$1" "got: ${2:0:300}"; fi; }

wait_file() {
  local i
  for i in $(seq 1 100); do [ -s "$1" ] && return 0; sleep 0.05; done
  return 1
}

# start NAME CMD... : runs CMD in the background; its stdout goes to $tmp/NAME.out, stderr to $tmp/NAME.log
start() {
  local name=$1; shift
  "$@" >"$tmp/$name.out" 2>"$tmp/$name.log" &
  pids+=($!)
  eval "${name}_pid=$!"
}

stop() {
  local pid
  eval "pid=\${${1}_pid}"
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
}

# server NAME FLAGS... : starts hy2server with password "peer-pw" and a fresh cert; sets NAME_addr
server() {
  local name=$1; shift
  start "$name" "$bin/hy2server" -password peer-pw -cert-file "$tmp/$name.pem" -addr-file "$tmp/$name.addr" \
    -control 127.0.0.1:0 "$@"
  wait_file "$tmp/$name.addr" || { echo "selftest: $name did not start"; cat "$tmp/$name.log"; exit 1; }
  eval "${name}_addr=$(cat "$tmp/$name.addr")"
  eval "${name}_ctl=$(grep -o 'control listening on [^ ]*' "$tmp/$name.log" | awk '{print $4}')"
}

# rc NAME ARGS... : refclient against server NAME
rc() {
  local name=$1; shift
  local addr
  eval "addr=\$${name}_addr"
  "$bin/refclient" -server "$addr" -ca "$tmp/$name.pem" "$@" 2>>"$tmp/refclient.log"
}

stats() { local ctl; eval "ctl=\$${1}_ctl"; curl -s --noproxy "*" "http://$ctl/stats"; }

echo "== codec unit tests"
gp=$tmp/gopath
mkdir -p "$gp/src/ovrypeer" && cp -r "$root/tests/peer/." "$gp/src/ovrypeer/"
if out=$(cd "$gp/src/ovrypeer" && GO111MODULE=off GOPROXY=off GOFLAGS= GOPATH="$gp:/usr/share/gocode" \
  GOCACHE=${GOCACHE:-$(dirname "$(dirname "$bin")")/gocache} go test ./hyproto 2>&1); then
  pass "hyproto go test"
else
  fail "hyproto go test" "$out"
fi

echo "== local targets"
start echo "$bin/tcptool" echo -addr-file "$tmp/echo.addr" -quiet
start udpecho "$bin/tcptool" udpecho -addr-file "$tmp/udpecho.addr" -quiet
start source "$bin/tcptool" source -size 16777216 -addr-file "$tmp/source.addr" -quiet
for f in echo udpecho source; do wait_file "$tmp/$f.addr" || { echo "selftest: $f did not start"; exit 1; }; done
echo_addr=$(cat "$tmp/echo.addr"); udpecho_addr=$(cat "$tmp/udpecho.addr"); source_addr=$(cat "$tmp/source.addr")

echo "== default server"
server main
check "auth 233 with udp true and cc-rx auto" "$(rc main -password peer-pw -auth-only)" '"ccRx":"auto".*"ok":true,"status":233,"udp":"true"'
out=$(rc main -password wrong -auth-only); code=$?
check "wrong password answers 404" "$out rc=$code" '"status":404.* rc=3$'
check "other authority answers 404" "$(rc main -password peer-pw -auth-only -auth-host example.com -sni localhost)" '"status":404'
check "other path answers 404" "$(rc main -password peer-pw -auth-only -auth-path /)" '"status":404'
check "32 MiB echo through the tunnel, byte-exact" "$(rc main -password peer-pw -target "$echo_addr" -echo 33554432)" '"bytes":33554432,.*"ok":true'
check "tunnel stream visible in the server log" "$(cat "$tmp/main.log")" "target=$echo_addr ok"
check "16 MiB download from a TCP source" "$(rc main -password peer-pw -target "$source_addr" -download 16777216)" '"bytes":16777216,.*"ok":true'
check "built-in echo on 8 concurrent streams" "$(rc main -password peer-pw -target echo.invalid:7 -echo 1048576 -streams 8)" '"bytes":8388608,.*"ok":true'
check "built-in source" "$(rc main -password peer-pw -target source-10000000.invalid:1 -download 10000000)" '"bytes":10000000,.*"ok":true'
check "closed port refused with the dial error text" "$(rc main -password peer-pw -target 127.0.0.1:1 -download 0)" '"error":"dial error: dial tcp 127.0.0.1:1: connect: connection refused"'
check "non-loopback target refused" "$(rc main -password peer-pw -target 192.0.2.1:80 -download 0)" 'dial error: target 192.0.2.1:80 is not a loopback address'
check "UDP round trips via a UDP echo (fragmented)" "$(rc main -password peer-pw -udp "$udpecho_addr" -udp-size 3000)" '"ok":true,"roundTrips":10'
check "UDP round trips via the built-in echo" "$(rc main -password peer-pw -udp echo.invalid:0 -udp-size 100)" '"ok":true'
check "DATAGRAM payload 1217 (frame 1220) accepted" "$(rc main -password peer-pw -datagram-probe 1217)" '"ok":true'
check "DATAGRAM payload 1218 (frame 1221) too large" "$(rc main -password peer-pw -datagram-probe 1218)" '"error":"message too large"'
start socks "$bin/refclient" -server "$main_addr" -ca "$tmp/main.pem" -password peer-pw -socks 127.0.0.1:0
for i in $(seq 1 100); do grep -q socks "$tmp/socks.out" 2>/dev/null && break; sleep 0.05; done
socks_addr=$(grep -o '"socks":"[^"]*"' "$tmp/socks.out" | cut -d'"' -f4)
check "SOCKS5 front of the reference client" "$("$bin/tcptool" recv -socks "$socks_addr" -connect "$source_addr" -size 16777216)" '"bytes":16777216,.*"ok":true'
start http "$bin/tcptool" http -addr-file "$tmp/http.addr" -quiet
wait_file "$tmp/http.addr"
check "HTTP origin through the reference client's SOCKS5 front" \
  "$(curl -s --socks5-hostname "$socks_addr" "http://$(cat "$tmp/http.addr")/bytes/1000000" | wc -c)" '^1000000$'
stop socks
check "stream without authentication is rejected (H3_REQUEST_REJECTED)" "$(rc main -skip-auth -target "$echo_addr" -echo 10)" 'canceled with error code 267'
s=$(stats main)
check "unauthenticated stream counted" "$s" '"tcpUnauthed":1,'
check "no Retry unless forced" "$s" '"retriesSent":0'
check "stats count the streams" "$s" '"tcpOk":[1-9]'

echo "== control close and stateless reset"
key=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
server sr -stateless-reset-key "$key" -close-on-exit=false
start held "$bin/refclient" -server "$sr_addr" -ca "$tmp/sr.pem" -password peer-pw -socks 127.0.0.1:0
for i in $(seq 1 100); do grep -q socks "$tmp/held.out" 2>/dev/null && break; sleep 0.05; done
curl -s --noproxy "*" -X POST "http://$sr_ctl/close?code=0x123" >/dev/null
for i in $(seq 1 100); do grep -q closed "$tmp/held.out" && break; sleep 0.05; done
check "control endpoint closes with the given application code" "$(cat "$tmp/held.out")" 'Application error 0x123'
stop held
start held "$bin/refclient" -server "$sr_addr" -ca "$tmp/sr.pem" -password peer-pw -socks 127.0.0.1:0
for i in $(seq 1 100); do grep -q socks "$tmp/held.out" 2>/dev/null && break; sleep 0.05; done
held_socks=$(grep -o '"socks":"[^"]*"' "$tmp/held.out" | cut -d'"' -f4)
stop sr
server sr2 -stateless-reset-key "$key" -listen "$sr_addr"
"$bin/tcptool" recv -socks "$held_socks" -connect echo.invalid:1 -size 1 >/dev/null 2>&1
for i in $(seq 1 100); do grep -q closed "$tmp/held.out" && break; sleep 0.05; done
check "restarted server with the same key sends a stateless reset" "$(cat "$tmp/held.out")" 'stateless reset'
stop held
stop sr2

echo "== forced Retry, version, peer-started key update"
server ku -retry -key-update-interval 500
check "auth after Retry" "$(rc ku -password peer-pw -auth-only)" '"status":233'
check "download across key updates" "$(rc ku -password peer-pw -target source-20000000.invalid:1 -download 20000000)" '"ok":true'
check "Retry sent" "$(stats ku)" '"retriesSent":[1-9]'
check "QUIC v1 negotiated" "$(cat "$tmp/ku.log")" 'version=v1'
check "server started key updates" "$(cat "$tmp/ku.log")" 'key-update generation=2 by=self'
stop ku

echo "== refusing / rates / UDP off"
server refuse -refuse "no entry today" -cc-rx 500000 -udp=false
check "refusal carries the server message" "$(rc refuse -password peer-pw -target "$echo_addr" -echo 10)" '"error":"dial error: no entry today"'
check "cc-rx number and udp false" "$(rc refuse -password peer-pw -auth-only)" '"ccRx":"500000".*"udp":"false"'
stop refuse

echo "== slow answers and odd headers"
server odd -auth-delay 300ms -tcp-delay 300ms -udp-header T -no-cc-rx -response-padding 4096
check "auth delayed, Hysteria-UDP verbatim, no CC-RX" "$(rc odd -password peer-pw -auth-only)" '"ccRx":"","handshakeMs":[3-9][0-9][0-9]\.[0-9]*,"ok":true,"status":233,"udp":"T"'
check "TCP answer delayed" "$(rc odd -password peer-pw -target echo.invalid:1 -echo 10)" '"ok":true,"seconds":0\.[3-9]'
stop odd
server pad -response-padding 4097
check "response padding above 4096 is rejected by the client" "$(rc pad -password peer-pw -target echo.invalid:1 -echo 10)" '"error":"invalid padding length"'
stop pad

echo "== silent and early close"
server silent -silent
out=$(rc silent -password peer-pw -auth-only -auth-timeout 1500ms); code=$?
check "silent server: authentication times out" "$out rc=$code" '"ok":false.* rc=1$'
stop silent
server early -close-at-accept 0x101
check "close before confirmation surfaces as APPLICATION_ERROR" "$(rc early -password peer-pw -auth-only -auth-timeout 3s)" 'APPLICATION_ERROR'
stop early

echo "== $checks checks, $fails failed"
[ "$fails" -eq 0 ]
