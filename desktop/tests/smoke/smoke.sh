#!/usr/bin/env bash
# The real program under its own X server: it opens its window, the page boots under the
# production policy and has the window grown, and it logs its start; a program whose page files
# cannot make a context exits with status 101 before writing any log.
# Usage: smoke.sh <quenda-desktop> <quenda-desktop built with a broken page store>
set -uo pipefail
program=$1
broken=$2
. "$(dirname "$0")/lib.sh"

"$program" 2>"$home/stderr.txt" &
pid=$!
window=""
for _ in $(seq 1 100); do
  window=$(xdotool search --name '^Quenda$' 2>/dev/null | head -n 1)
  [ -n "$window" ] && break
  sleep 0.2
done
check "the main window opens" "$([ -n "$window" ]; echo $?)"
[ -n "$window" ] || { echo "its standard error:"; tail -n 40 "$home/stderr.txt"; }
if [ -n "$window" ]; then
  # The page asks for the window to grow once it has booted: from 440x320 to the work area,
  # clamped to 1380x880.
  geometry=""
  for _ in $(seq 1 75); do
    geometry=$(xdotool getwindowgeometry "$window" | sed -n 's/.*Geometry: //p')
    [ "$geometry" = "1380x880" ] && break
    sleep 0.2
  done
  check "the booted page grows the window (got $geometry)" "$([ "$geometry" = "1380x880" ]; echo $?)"
fi
log=$(find "$home/data" -name app.log 2>/dev/null | head -n 1)
check "the start is logged to app.log" "$([ -n "$log" ] && grep -q 'iniciado, pid' "$log"; echo $?)"
check "it keeps running" "$(kill -0 "$pid" 2>/dev/null; echo $?)"
kill "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
pid=""

rm -rf "$home/data" "$home/config"
"$broken" 2>"$home/broken.txt"
status=$?
check "a page store that cannot make a context exits 101 (got $status)" "$([ "$status" -eq 101 ]; echo $?)"
check "it says the context failed" "$(grep -q 'generated context failed during creation' "$home/broken.txt"; echo $?)"
check "it leaves no app.log" "$([ -z "$(find "$home" -name app.log)" ]; echo $?)"

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
