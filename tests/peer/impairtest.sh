#!/usr/bin/env bash
# Transport scenarios through the impairment relay: hy2server <- impairrelay
# <- client, one byte-checked download per scenario, then a throughput table.
# A transfer that makes no progress for STALL_SECS (10) fails its scenario.
# Stops only the processes it started, by PID. Exit 0 when all passed.
#
# Usage: tests/peer/impairtest.sh [-l] [NAME...]   (names as in SCENARIOS; -l lists them)
#
# Environment:
#   CLIENT      command for the client under test, run as
#                 $CLIENT SERVER_ADDR CA_FILE PASSWORD TARGET SIZE
#               (TARGET is host:port to open through the tunnel; it serves
#               SIZE bytes of the test pattern, byte i = i mod 251). It must
#               exit 0 only after reading and checking all SIZE bytes.
#               Default: the quic-go refclient (client_cmd below). It runs
#               as a direct child and is stopped by PID, so a wrapper script
#               should exec the client.
#   DIRECTION=up  uploads instead: each scenario also starts a tcptool HTTP
#               origin and the client, run as
#                 $CLIENT SERVER_ADDR CA_FILE PASSWORD ORIGIN SIZE
#               must POST SIZE pattern bytes to ORIGIN's /upload and check
#               the count and SHA-256 it answers (tests/impair/impair_client
#               --upload does). The stall rule and the port change then
#               count bytes towards the server. Needs CLIENT.
#   SCENARIO_FILE  lines in the SCENARIOS format below replace the built-in
#               list (blank lines and # comments skipped)
#   SIZE        overrides every scenario's download size (e.g. 64MiB)
#   SERVER_FLAGS  extra hy2server flags for every scenario (e.g. -cc-rx N)
#   SEED        relay seed (1)
#   CAPACITY=0  skip the relay capacity measurement
#   REBIND_OLD  what the old port does after a port change: keep (default:
#               still forwards the client's datagrams) or drop (a client
#               that does not move to the new address stalls)
#   REQUIRE_MOVE=1  the port-change scenario fails unless the client sent
#               to the new address
#   STALL_SECS, STALL_MIN_BYTES  stall rule: less than STALL_MIN_BYTES
#               (64 KiB) towards the client within STALL_SECS (10) fails
#   OVRY_SKIP_DEPS=1  skip the apt step of the peer build
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

# name | relay flags (-both/-up/-down SPEC; see impairrelay -h) | size | event | hy2server flags
# Event "rebind@F": the relay answers from a new port once F of the bytes
# went to the client. RTT 40 ms = 20 ms each way. Each scenario gets its own
# server (SERVER_FLAGS, then the scenario's flags).
SCENARIOS=(
  "plain        |                                               | 64MiB |            |"
  "rtt40        | -both delay=20ms                              | 32MiB |            |"
  "rtt40-loss1  | -both delay=20ms,loss=1                       | 8MiB  |            |"
  "rtt40-loss10 | -both delay=20ms,loss=10                      | 2MiB  |            |"
  "reorder5     | -both delay=20ms,reorder=5,reorder-delay=5ms  | 8MiB  |            |"
  "reorder5-gap2| -both delay=20ms,reorder=5,reorder-gap=2       | 16MiB |            |"
  "dup5         | -both delay=20ms,dup=5                        | 16MiB |            |"
  "burst        | -both delay=20ms -down ge=1:25                | 4MiB  |            |"
  "bottleneck50 | -both delay=20ms,rate=50,queue=250000         | 16MiB |            |"
  "port-change  | -both delay=20ms                              | 16MiB | rebind@0.5 |"
  "hs-loss30    | -both delay=20ms,loss=30,first=24             | 4MiB  |            |"
  "key-update   | -both delay=20ms                              | 16MiB |            | -key-update-interval 2000"
)

if [ -n "${SCENARIO_FILE:-}" ]; then
  SCENARIOS=()
  while IFS= read -r line; do
    [[ $line =~ ^[[:space:]]*(#|$) ]] && continue
    SCENARIOS+=("$line")
  done <"$SCENARIO_FILE"
fi

PASSWORD=impair-pw
STALL_SECS=${STALL_SECS:-10}
STALL_MIN_BYTES=${STALL_MIN_BYTES:-65536}
SEED=${SEED:-1}
REBIND_OLD=${REBIND_OLD:-keep}
DIRECTION=${DIRECTION:-down}
case $DIRECTION in
  down) ;;
  up) [ -n "${CLIENT:-}" ] || { echo "impairtest: DIRECTION=up needs a CLIENT that uploads" >&2; exit 2; } ;;
  *) echo "impairtest: DIRECTION is down or up" >&2; exit 2 ;;
esac

# client_cmd SERVER CA PASSWORD TARGET SIZE: sets the array cmd to the client
# command line. It is started as a direct child so that its PID is the
# client's own (a CLIENT wrapper script should exec the client).
client_cmd() {
  if [ -n "${CLIENT:-}" ]; then
    read -r -a cmd <<<"$CLIENT"
    cmd+=("$@")
  else
    cmd=("$bin/refclient" -server "$1" -ca "$2" -password "$3" -target "$4" -download "$5"
      -timeout 300s -auth-timeout 120s)
  fi
}

if [ "${1:-}" = -l ]; then
  for s in "${SCENARIOS[@]}"; do echo "$s"; done
  exit 0
fi

bin=$("$root/scripts/build-peers.sh") || { echo "impairtest: peer build failed" >&2; exit 1; }
tmp=$(mktemp -d)
pids=()

cleanup() {
  # Only children still running: a stopped and reaped PID may belong to
  # someone else by now.
  local p live
  live=$(jobs -p)
  for p in "${pids[@]}"; do
    if grep -qx "$p" <<<"$live"; then
      kill "$p" 2>/dev/null
      wait "$p" 2>/dev/null
    fi
  done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

curl_() { curl -s --noproxy '*' --max-time 5 "$@"; }

wait_file() {
  for _ in $(seq 1 200); do [ -s "$1" ] && return 0; sleep 0.05; done
  return 1
}

stop_pid() { kill "$1" 2>/dev/null; wait "$1" 2>/dev/null; }

bytes_of() { # 64MiB / 1500k / 1000 -> bytes
  local v=$1
  case $v in
    *MiB) echo $((${v%MiB} * 1048576)) ;;
    *KiB) echo $((${v%KiB} * 1024)) ;;
    *M) echo $((${v%M} * 1000000)) ;;
    *k) echo $((${v%k} * 1000)) ;;
    *) echo "$v" ;;
  esac
}

# json_num JSON OBJECT KEY: a number from the flat object OBJECT ("up"/"down") of the relay stats
json_num() {
  sed -n "s/.*\"$2\":{[^}]*\"$3\":\([0-9]*\).*/\1/p" <<<"$1"
}

now() { date +%s.%N; }
calc() { awk "BEGIN { x = ($1); print x }"; }
calc_int() { awk "BEGIN { printf \"%.0f\\n\", ($1) }"; }
fmt1() { if [ "$1" = - ]; then echo -; else printf '%.1f' "$1"; fi; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }

# ---- the relay's own unit tests (fates, ordering, bottleneck arithmetic)
gp=$tmp/gopath
mkdir -p "$gp/src/ovrypeer" && cp -r "$root/tests/peer/." "$gp/src/ovrypeer/"
if ! out=$(cd "$gp/src/ovrypeer" && GO111MODULE=off GOPROXY=off GOFLAGS="" GOPATH="$gp:/usr/share/gocode" \
  GOCACHE=${GOCACHE:-$(dirname "$(dirname "$bin")")/gocache} go test ./impairrelay 2>&1); then
  echo "impairtest: impairrelay unit tests failed"; echo "$out"; exit 1
fi
echo "impairrelay unit tests: ok"

# start_server NAME FLAGS...: sets server_pid, server_addr, server_ctl
start_server() {
  local name=$1; shift
  # shellcheck disable=SC2086 # SERVER_FLAGS are words
  "$bin/hy2server" -password "$PASSWORD" -cert-file "$tmp/$name.pem" -addr-file "$tmp/$name.server.addr" \
    -control 127.0.0.1:0 -quiet ${SERVER_FLAGS:-} "$@" 2>"$tmp/$name.server.log" &
  server_pid=$!
  pids+=("$server_pid")
  wait_file "$tmp/$name.server.addr" || { echo "impairtest: hy2server did not start"; cat "$tmp/$name.server.log"; return 1; }
  server_addr=$(cat "$tmp/$name.server.addr")
  server_ctl=$(grep -o 'control listening on [^ ]*' "$tmp/$name.server.log" | awk '{print $4}')
}

# start_relay NAME FLAGS...: sets relay_pid, relay_addr, relay_ctl
start_relay() {
  local name=$1; shift
  rm -f "$tmp/$name.addr"
  "$bin/impairrelay" -server "$server_addr" -addr-file "$tmp/$name.addr" -control 127.0.0.1:0 \
    -seed "$SEED" "$@" 2>"$tmp/$name.relay.log" &
  relay_pid=$!
  pids+=("$relay_pid")
  wait_file "$tmp/$name.addr" || { echo "impairtest: relay did not start"; cat "$tmp/$name.relay.log"; return 1; }
  relay_addr=$(cat "$tmp/$name.addr")
  relay_ctl=$(grep -o 'control listening on [^ ]*' "$tmp/$name.relay.log" | awk '{print $4}')
}

# ---- relay capacity: paced datagrams through an unimpaired relay
capacity=""
if [ "${CAPACITY:-1}" != 0 ]; then
  "$bin/impairrelay" sink >"$tmp/sink.out" 2>/dev/null &
  sink_pid=$!
  pids+=("$sink_pid")
  wait_file "$tmp/sink.out"
  sink_addr=$(awk '{print $2; exit}' "$tmp/sink.out")
  rm -f "$tmp/cap.addr"
  "$bin/impairrelay" -server "$sink_addr" -addr-file "$tmp/cap.addr" -quiet 2>"$tmp/cap.log" &
  cap_pid=$!
  pids+=("$cap_pid")
  wait_file "$tmp/cap.addr"
  c0=$(cpu_ticks "$cap_pid")
  offered=$("$bin/impairrelay" source -to "$(cat "$tmp/cap.addr")" -rate 400 -duration 3s)
  c1=$(cpu_ticks "$cap_pid")
  for _ in $(seq 1 50); do [ "$(wc -l <"$tmp/sink.out")" -ge 2 ] && break; sleep 0.1; done
  got=$(tail -1 "$tmp/sink.out")
  stop_pid "$cap_pid"
  stop_pid "$sink_pid"
  num() { sed -n "s/.*\"$1\":\([0-9.]*\).*/\1/p" <<<"$2"; }
  cpu=$(calc "($c1 - $c0) / $(getconf CLK_TCK)")
  gbit=$(calc "$(num mbitPerSec "$got") * $(num seconds "$got") / 1000")
  capacity=$(printf 'relay capacity: offered %.0f Mbit/s, delivered %.0f Mbit/s (%.2f %% lost), relay CPU %.2f s for %.1f s (%.2f CPU s per Gbit)' \
    "$(num offeredMbitPerSec "$offered")" "$(num mbitPerSec "$got")" "$(num lossPct "$got")" \
    "$cpu" "$(num seconds "$offered")" "$(calc "$gbit > 0 ? $cpu / $gbit : 0")")
  echo "$capacity"
fi

# ---- scenarios
fails=0
rows=()
selected() {
  [ $# -eq 1 ] && return 0
  local n=$1 a; shift
  for a in "$@"; do [ "$a" = "$n" ] && return 0; done
  return 1
}

trim() { local s=$1; s=${s#"${s%%[![:space:]]*}"}; s=${s%"${s##*[![:space:]]}"}; printf '%s' "$s"; }

for sc in "${SCENARIOS[@]}"; do
  IFS='|' read -r name flags size event sflags <<<"$sc"
  name=$(trim "$name"); flags=$(trim "$flags"); size=$(trim "$size"); event=$(trim "$event"); sflags=$(trim "${sflags:-}")
  selected "$name" "$@" || continue
  [ -n "${SIZE:-}" ] && size=$SIZE
  bytes=$(bytes_of "$size")
  rebind_at=""
  [[ $event == rebind@* ]] && rebind_at=$(calc_int "${event#rebind@} * $bytes")
  # The relay arms a port change by bytes towards the client; uploads send
  # it from the watch loop below instead.
  relay_rebind=()
  [ -n "$rebind_at" ] && [ "$DIRECTION" = down ] && relay_rebind=(-rebind-after "$rebind_at" -rebind-old "$REBIND_OLD")
  # shellcheck disable=SC2086 # flags are words
  if ! start_server "$name" $sflags || ! start_relay "$name" $flags "${relay_rebind[@]}"; then
    fails=$((fails + 1)); rows+=("| $name | $flags | $size | - | - | FAIL: start-up | |"); continue
  fi
  target="source-$bytes.invalid:1"
  origin_pid=""
  if [ "$DIRECTION" = up ]; then
    "$bin/tcptool" http -listen 127.0.0.1:0 -quiet >"$tmp/$name.origin.out" 2>"$tmp/$name.origin.log" &
    origin_pid=$!
    pids+=("$origin_pid")
    wait_file "$tmp/$name.origin.out"
    target=$(awk '/^listening/ {print $2; exit}' "$tmp/$name.origin.out")
  fi

  t0=$(now)
  client_cmd "$relay_addr" "$tmp/$name.pem" "$PASSWORD" "$target" "$bytes"
  "${cmd[@]}" >"$tmp/$name.client.out" 2>"$tmp/$name.client.log" &
  client_pid=$!
  pids+=("$client_pid")

  mark=0; mark_t=$t0; stalled=0; result=""; rebound=0
  while kill -0 "$client_pid" 2>/dev/null; do
    sleep 0.25
    st=$(curl_ "http://$relay_ctl/stats") || continue
    fb=$(json_num "$st" "$DIRECTION" forwardedBytes)
    [ -z "$fb" ] && continue
    if [ "$DIRECTION" = up ] && [ -n "$rebind_at" ] && [ "$rebound" = 0 ] && [ "$fb" -ge "$rebind_at" ]; then
      curl_ -X POST "http://$relay_ctl/rebind?old=$REBIND_OLD" >/dev/null && rebound=1
    fi
    t=$(now)
    if [ "$fb" -ge $((mark + STALL_MIN_BYTES)) ]; then
      mark=$fb; mark_t=$t
    elif [ "$(calc "($t - $mark_t >= $STALL_SECS) ? 1 : 0")" = 1 ]; then
      stalled=1
      kill "$client_pid" 2>/dev/null
      break
    fi
  done
  wait "$client_pid"
  rc=$?
  t1=$(now)
  st=$(curl_ "http://$relay_ctl/stats")
  sst=$(curl_ "http://$server_ctl/stats")
  stop_pid "$relay_pid"
  stop_pid "$server_pid"
  [ -n "$origin_pid" ] && stop_pid "$origin_pid"

  secs=$(calc "$t1 - $t0")
  mbit=$(calc "$bytes * 8 / $secs / 1000000")
  note="up drop $(json_num "$st" up dropped) dup $(json_num "$st" up duplicated) reord $(json_num "$st" up reordered)"
  note+=" qdrop $(json_num "$st" up queueDrops)"
  note+="; down drop $(json_num "$st" down dropped) dup $(json_num "$st" down duplicated)"
  note+=" reord $(json_num "$st" down reordered) qdrop $(json_num "$st" down queueDrops)"
  if [ "$stalled" = 1 ]; then
    result="FAIL: stalled (<$STALL_MIN_BYTES bytes in ${STALL_SECS}s at $mark bytes)"
  elif [ "$rc" != 0 ]; then
    result="FAIL: client exit $rc: $(tail -c 300 "$tmp/$name.client.out" | tr '\n' ' ')"
  else
    result=PASS
  fi
  if [ -n "$rebind_at" ]; then
    # sockets[1] is the new port: it must have answered the client
    newout=$(sed -n 's/.*"sockets":\[{[^}]*},{[^}]*"in":\([0-9]*\),"out":\([0-9]*\)}.*/\1 \2/p' <<<"$st")
    newin=${newout% *}; newout=${newout#* }
    if ! grep -q '"rebinds":1' <<<"$st"; then
      [ "$result" = PASS ] && result="FAIL: transfer ended before the port change"
    elif [ "${newout:-0}" = 0 ]; then
      [ "$result" = PASS ] && result="FAIL: nothing sent from the new port"
    elif [ "${REQUIRE_MOVE:-0}" = 1 ] && [ "${newin:-0}" = 0 ]; then
      [ "$result" = PASS ] && result="FAIL: the client kept sending to the old port"
    fi
    note+="; new port: to client $newout, from client $newin"
  fi
  ku=$(sed -n 's/.*"keyUpdatesSelf":\([0-9]*\).*/\1/p' <<<"$sst")
  kp=$(sed -n 's/.*"keyUpdatesPeer":\([0-9]*\).*/\1/p' <<<"$sst")
  if [ "${ku:-0}" != 0 ] || [ "${kp:-0}" != 0 ]; then
    note+="; key updates by server $ku, by client $kp"
  fi
  if [[ $sflags == *-key-update-interval* ]] && [ "${ku:-0}" = 0 ] && [ "$result" = PASS ]; then
    result="FAIL: the server made no key update"
  fi
  [ "$result" = PASS ] || fails=$((fails + 1))
  [ "$result" = PASS ] || mbit=-
  printf '%-13s %6s %7.1f s %8s Mbit/s  %s\n' "$name" "$size" "$secs" "$(fmt1 "$mbit")" "$result"
  [ "$result" = PASS ] || { echo "  relay: $st"; tail -n 5 "$tmp/$name.client.log" | sed 's/^/  client: /'; }
  rows+=("$(printf '| %-13s | %-45s | %6s | %7.1f | %8s | %s | %s |' "$name" "$flags${event:+ $event}${sflags:+ server: $sflags}" "$size" "$secs" "$(fmt1 "$mbit")" "$result" "$note")")
done

echo
[ -n "$capacity" ] && echo "$capacity" && echo
echo "| scenario      | relay                                         |   size |       s |   Mbit/s | result | relay counts |"
echo "|---|---|---|---|---|---|---|"
for r in "${rows[@]}"; do echo "$r"; done
echo
if [ "$fails" -gt 0 ]; then
  echo "impairtest: $fails scenario(s) failed"
  exit 1
fi
echo "impairtest: all scenarios passed"
