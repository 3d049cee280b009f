#!/usr/bin/env bash
# The real program started with --dev-open-bridge: it logs where its bridge listens and warns that
# the bridge is open, and a WebSocket client playing a page is admitted from a local Origin only,
# where it runs ls in a shell started in ~/Projects.
# Usage: open_bridge.sh <quenda-desktop> <open_bridge_phone.py>
set -uo pipefail
program=$1
phone=$2
. "$(dirname "$0")/lib.sh"
port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
export QUENDA_BRIDGE_PORT=$port
mkdir -p "$home/Projects" && echo smoke >"$home/Projects/smoke-marker.txt"

"$program" --dev-open-bridge 2>"$home/stderr.txt" &
pid=$!
log=""
for _ in $(seq 1 150); do
  log=$(find "$home/data" -name app.log 2>/dev/null | head -n 1)
  [ -n "$log" ] && grep -q "^Ponte Quenda em ws://127.0.0.1:$port$" "$log" && break
  sleep 0.2
done
check "app.log says where the bridge listens" "$([ -n "$log" ] && grep -q "^Ponte Quenda em ws://127.0.0.1:$port$" "$log"; echo $?)"
check "app.log warns that the bridge is open" "$([ -n "$log" ] && grep -q "ponte aberta (--dev-open-bridge)" "$log"; echo $?)"
/usr/bin/python3 "$phone" "$port"
check "a local page is admitted and runs a shell, another site's is refused" "$?"
check "it keeps running" "$(kill -0 "$pid" 2>/dev/null; echo $?)"
[ "$failures" -eq 0 ] || { echo "its log:"; [ -n "$log" ] && tail -n 40 "$log"; tail -n 20 "$home/stderr.txt"; }
kill "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
pid=""

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
