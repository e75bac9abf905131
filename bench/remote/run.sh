#!/bin/bash
# The relay of a remote album against fetching from the remote web server directly: lighttpd
# serves a 5 KB thumbnail and a 500 KB preview, and wrk (64 connections, each closed after
# its reply on both sides) fetches them from lighttpd, then through the relay of our server.
#   bench/remote/run.sh [seconds per run, default 10]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
seconds=${1:-10}
connections=64
work=$(mktemp -d /tmp/vistrelo-bench-remote-XXXXXX)
relayPort=18382
remotePort=18383
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

build="$root/build-bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
ninja -C "$build" -j4 vl_webcore >/dev/null
g++ -std=c++20 -O2 -D_GNU_SOURCE -I"$root/src" "$here/relay_server.cpp" \
  "$build/src/web/libvl_webcore.a" "$build/src/control/libvl_control.a" -pthread \
  -o "$work/relay_server"

mkdir -p "$work/site/album"
head -c 5120 /dev/urandom >"$work/site/album/thumb_photo.jpg"
head -c 512000 /dev/urandom >"$work/site/album/lores_photo.jpg"
cat >"$work/lighttpd.conf" <<CONF
server.document-root = "$work/site"
server.bind = "127.0.0.1"
server.port = $remotePort
server.errorlog = "$work/lighttpd.log"
server.max-connections = 4096
server.listen-backlog = 4096
mimetype.assign = (".jpg" => "image/jpeg")
CONF
ulimit -n 20000 2>/dev/null || true
lighttpd -D -f "$work/lighttpd.conf" &
pids+=($!)
"$work/relay_server" "$relayPort" 2>"$work/relay.log" &
pids+=($!)
sleep 1
remote="http://127.0.0.1:$remotePort/album"
relayed="http://127.0.0.1:$relayPort/http%3A%2F%2F127.0.0.1%3A$remotePort%2Falbum"
curl -sf -o /dev/null "$remote/thumb_photo.jpg"
curl -sf -o /dev/null "$relayed/thumb_photo.jpg"

# One wrk run: prints "requests/s p50 p90 p99 failures".
measure() {
  local url=$1 out
  out=$(wrk -t4 -c"$connections" -d"${seconds}s" --latency -H "Connection: close" "$url")
  local rps p50 p90 p99 failures
  rps=$(awk '/^Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p90=$(awk '$1 == "90%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  failures=$(awk '/Non-2xx/ {n += $NF} /Socket errors/ {gsub(",", ""); n += $4 + $6 + $8 + $10} END {print n + 0}' <<<"$out")
  echo "$rps $p50 $p90 $p99 $failures"
}
# Latency in milliseconds from wrk's "123.45us", "1.23ms" or "1.2s".
ms() {
  awk -v t="$1" 'BEGIN { v = t + 0; if (t ~ /us$/) v /= 1000; else if (t ~ /ms$/) v += 0;
    else if (t ~ /s$/) v *= 1000; printf "%.2f", v }'
}

printf '%-16s | %-34s | %-34s | %s\n' file "relay: req/s p50 p90 p99 fail" \
  "lighttpd: req/s p50 p90 p99 fail" "ratios: req/s p99"
for file in thumb_photo.jpg lores_photo.jpg; do
  read -r -a ours <<<"$(measure "$relayed/$file")"
  read -r -a peer <<<"$(measure "$remote/$file")"
  printf '%-16s | %8.0f %7s %7s %7s %4s | %8.0f %7s %7s %7s %4s | %.2f %.2f\n' \
    "$file" "${ours[0]}" "$(ms "${ours[1]}")" "$(ms "${ours[2]}")" "$(ms "${ours[3]}")" \
    "${ours[4]}" "${peer[0]}" "$(ms "${peer[1]}")" "$(ms "${peer[2]}")" "$(ms "${peer[3]}")" \
    "${peer[4]}" "$(awk -v a="${ours[0]}" -v b="${peer[0]}" 'BEGIN {print a / b}')" \
    "$(awk -v a="$(ms "${ours[3]}")" -v b="$(ms "${peer[3]}")" 'BEGIN {print a / b}')"
done
