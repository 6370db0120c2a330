#!/usr/bin/env bash
# The whole road on one machine, on loopback only: builds the Go test server
# and ovry-client-gui, starts the server and a small web page, runs the
# program from a temporary folder with a client-config.json for that server,
# fetches the page through its SOCKS5 and HTTP proxies with curl, shows what
# happened, and stops everything it started (by process id).
set -euo pipefail
cd "$(dirname "$0")/.."

bin=$(scripts/build-peers.sh)

# OVRY_BUILD_DIR: an already configured build folder to use instead.
if [ -n "${OVRY_BUILD_DIR:-}" ]; then
  build=$OVRY_BUILD_DIR
else
  build=build/release
  scripts/install-deps.sh build >/dev/null
  launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_DIR=${CCACHE_DIR:-/var/cache/ovry-ccache}
  cmake --preset release -DOVRY_TESTS=OFF -DOVRY_BENCH=OFF "${launcher[@]}" >/dev/null
fi
cmake --build "$build" --target ovry-client-gui
program=$(cd "$build" && pwd)/src/main/ovry-client-gui

tmp=$(mktemp -d "${TMPDIR:-/tmp}/ovry-demo.XXXXXX")
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$tmp"
}
trap cleanup EXIT

# Waits up to 20 s for a text in a file.
wait_for() {
  local file=$1 text=$2 i
  for i in $(seq 200); do
    grep -q -- "$text" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "demo: gave up waiting for \"$text\" in $file:" >&2
  cat "$file" >&2 || true
  return 1
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')

echo "== starting the Hysteria 2 test server and a web page on loopback"
"$bin/hy2server" -password "$password" -cert-file "$tmp/cert.pem" -addr-file "$tmp/addr" >"$tmp/hy2server.log" 2>&1 &
pids+=($!)
"$bin/tcptool" http -listen 127.0.0.1:0 >"$tmp/origin.log" 2>&1 &
pids+=($!)
wait_for "$tmp/hy2server.log" "hy2server listening on"
wait_for "$tmp/origin.log" "listening "
server=$(cat "$tmp/addr")
origin=$(awk '/^listening /{print $2; exit}' "$tmp/origin.log")
echo "   server $server, page http://$origin/"

socks=127.0.0.1:$(free_port)
http=127.0.0.1:$(free_port)
mkdir "$tmp/app"
cp "$program" "$tmp/app/ovry-client-gui"
# The test server's certificate is made fresh at each start, so the demo
# turns verification off; a real configuration leaves "insecure" false.
cat >"$tmp/app/client-config.json" <<EOF
{
  "serverAddr": "$server",
  "password": "$password",
  "sni": "",
  "insecure": true,
  "localAddr": "$socks",
  "httpLocalAddr": "$http",
  "mode": "global",
  "systemProxy": false,
  "tunMode": false,
  "autoStart": false
}
EOF

echo "== starting ovry-client-gui from $tmp/app"
(cd "$tmp/app" && exec ./ovry-client-gui -no-open) >"$tmp/client.log" 2>&1 &
pids+=($!)
wait_for "$tmp/client.log" "HTTP proxy listening on"
sed 's/^/   program: /' "$tmp/client.log"

status=0
fetch() {
  local name=$1; shift
  local out
  if out=$(curl -sS --max-time 20 "$@" "http://$origin/"); then
    echo "   $name: $(echo "$out" | sed 's/<[^>]*>//g' | tr -s ' \n' ' ')"
  else
    echo "   $name: FAILED"
    status=1
  fi
}
echo "== fetching the page through the proxies"
fetch "SOCKS5 (curl --socks5-hostname $socks)" --socks5-hostname "$socks"
fetch "HTTP proxy, plain GET (curl -x http://$http)" -x "http://$http"
fetch "HTTP proxy, CONNECT (curl -p -x http://$http)" -p -x "http://$http"

echo "== what the server saw"
grep -E "auth ok|tcp conn=" "$tmp/hy2server.log" | sed 's/^/   /' | head -20

if [ "$status" = 0 ]; then
  echo "== demo done: every fetch went through the tunnel"
else
  echo "== demo: some fetches failed (logs above)"
fi
exit "$status"
