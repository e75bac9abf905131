#!/bin/bash
# Google Earth's network-link calls (kmlskiffer) while the album page loads thumbnails: the
# real program serves both, wrk drives 64 connections of thumbnail requests and, at the
# same time, 4 connections of kmlskiffer calls. Prints p50 and p99 of each, alone and
# together, and the ratio of kmlskiffer's p99 to the thumbnails' p99 under that load.
#   bench/earth/run.sh [seconds per run, default 10]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
seconds=${1:-10}
work=$(mktemp -d /tmp/vistrelo-bench-earth-XXXXXX)
port=18292
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A release build of the program, in an obj folder of its own.
build="$root/build-bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DVISTRELO_FLAVOUR=64-linux-bench >/dev/null
ninja -C "$build" vistrelo >/dev/null
# A scratch installation under a name of its own: the server ends the other copy of its
# name on start, and writes its network-link document into its library.
mkdir -p "$work/root/obj/x86_bench" "$work/root/lib" "$work/album" "$work/home"
program="$work/root/obj/x86_bench/vistrelo-bench-earth-$$"
cp "$root/obj/x86_64-linux-bench/vistrelo" "$program"
cp "$root"/lib/* "$work/root/lib/"
head -c 5120 /dev/urandom >"$work/album/thumb_photo.jpg"

ulimit -n 20000 2>/dev/null || true
# No display and a browser that opens nothing: the server starts without a desktop.
env -u DISPLAY HOME="$work/home" BROWSER=true "$program" -port "$port" 2>"$work/server.log" &
pids+=($!)
thumb="http://127.0.0.1:$port$work/album/thumb_photo.jpg"
kml="http://127.0.0.1:$port/vlserver.cgi?ACTION=kmlskiffer&LOOKAT=48.858400,2.294500"
for _ in $(seq 50); do curl -sf -o /dev/null "$thumb" && break; sleep 0.1; done
curl -sf -o /dev/null "$thumb"
curl -sf "$kml" | grep -q ScreenOverlay

# One wrk run: prints "requests/s p50 p99 failures". A KML reply carries no length and ends
# with the connection, which wrk counts as a read error of a complete reply; failures are the
# non-2xx replies and the connect, write and timeout errors.
measure() {
  local url=$1 connections=$2 duration=$3 out
  out=$(wrk -t"$(((connections + 15) / 16))" -c"$connections" -d"${duration}s" --latency \
    -H "Connection: close" "$url")
  local rps p50 p99 failures
  rps=$(awk '/^Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  failures=$(awk '/Non-2xx/ {n += $NF} /Socket errors/ {gsub(",", ""); n += $4 + $8 + $10} END {print n + 0}' <<<"$out")
  echo "$rps $p50 $p99 $failures"
}
# Latency in milliseconds from wrk's "123.45us", "1.23ms" or "1.2s".
ms() {
  awk -v t="$1" 'BEGIN { v = t + 0; if (t ~ /us$/) v /= 1000; else if (t ~ /ms$/) v += 0;
    else if (t ~ /s$/) v *= 1000; printf "%.3f", v }'
}
show() {
  local name=$1 rps=$2 p50=$3 p99=$4 failures=$5
  printf '%-28s %9.0f req/s  p50 %8s ms  p99 %8s ms  %s failed\n' "$name" "$rps" \
    "$(ms "$p50")" "$(ms "$p99")" "$failures"
}

read -r -a kmlAlone <<<"$(measure "$kml" 4 "$seconds")"
read -r -a thumbAlone <<<"$(measure "$thumb" 64 "$seconds")"
# Together: the thumbnail load runs a second longer on each side of the kmlskiffer run.
measure "$thumb" 64 $((seconds + 2)) >"$work/thumb-loaded" &
load=$!
sleep 1
read -r -a kmlLoaded <<<"$(measure "$kml" 4 "$seconds")"
wait "$load"
read -r -a thumbLoaded <<<"$(cat "$work/thumb-loaded")"

show "kmlskiffer alone (4 conns)" "${kmlAlone[@]}"
show "thumbnails alone (64 conns)" "${thumbAlone[@]}"
show "kmlskiffer under load" "${kmlLoaded[@]}"
show "thumbnails with kmlskiffer" "${thumbLoaded[@]}"
printf 'ratio p99 kmlskiffer / thumbnails, under load: %.2f\n' \
  "$(awk -v a="$(ms "${kmlLoaded[2]}")" -v b="$(ms "${thumbLoaded[2]}")" 'BEGIN {print a / b}')"
