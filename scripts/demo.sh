#!/usr/bin/env bash
# The main job on a fresh Debian 12 machine: sets everything up, builds, makes the demo
# album, starts the server in the background on port 8282 and prints the address of the
# album's page, which it also opens in the browser where there is a desktop.
#   scripts/demo.sh [album folder]
# Safe to run again: the album is made afresh and the new server replaces the old one.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
program="$root/obj/x86_64-linux/vistrelo"
port=8282

folder="${1:-}"
if [ -z "$folder" ]; then
  base="${HOME:-/tmp}"
  if ! { mkdir -p "$base" && [ -w "$base" ]; } 2>/dev/null; then base=/tmp; fi
  folder="$base/vistrelo-demo-album"
fi
"$root/scripts/demo-album.sh" "$folder"
folder="$(cd "$folder" && pwd)"

# The foreground copy ends the server already running (an earlier run's) and hands the
# server to a background copy, which appends to the log named here. Only what this start
# writes counts, so the log's length is taken before it begins.
state="${XDG_STATE_HOME:-${HOME:-/tmp}/.local/state}/vistrelo"
mkdir -p "$state" 2>/dev/null || state=/tmp
log="$state/demo.log"
offset=$(($(stat -c %s "$log" 2>/dev/null || echo 0)))
echo "Starting the server in the background on port $port"
started="$("$program" -daemon -nobrowser -port "$port" -log "$log" 2>&1)" || {
  echo "$started" >&2
  exit 1
}
for _ in $(seq 100); do
  news="$(tail -c +$((offset + 1)) "$log" 2>/dev/null || true)"
  if grep -q "^Started the server on port $port" <<<"$news"; then break; fi
  if grep -q "^No need to start the server" <<<"$news"; then
    echo "Port $port is taken by another program; the server did not start (see $log)." >&2
    exit 1
  fi
  sleep 0.1
done
if ! grep -q "^Started the server on port $port" <<<"$news"; then
  echo "The server did not start; its log is $log:" >&2
  tail -n 20 "$log" >&2
  exit 1
fi

address="http://127.0.0.1:$port$(sed 's/%/%25/g; s/ /%20/g' <<<"$folder")/gallery.html"
echo
echo "The demo album is served at:"
echo "  $address"
echo "The server logs to $log; stop it with: $program -killdaemon"
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && command -v xdg-open >/dev/null; then
  xdg-open "$address" >/dev/null 2>&1 || echo "(Could not open a browser: open the address by hand.)"
fi
