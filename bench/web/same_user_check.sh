#!/bin/bash
# What the server's same-user check costs: the file-serving bench server with the check on
# and with it off, side by side in one run, measured with wrk (connections closed after each
# reply) for a 5 KB thumbnail at 64 and 256 connections. The two servers are measured in
# turns, several rounds, and the medians are compared.
#   bench/web/same_user_check.sh [seconds per run, default 10] [rounds, default 3]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
seconds=${1:-10}
rounds=${2:-3}
work=$(mktemp -d /tmp/vistrelo-bench-check-XXXXXX)
onPort=18292
offPort=18293
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

build="$root/build-bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
ninja -C "$build" vl_webcore >/dev/null
g++ -std=c++20 -O2 -D_GNU_SOURCE -I"$root/src" "$here/bench_server.cpp" \
  "$build/src/web/libvl_webcore.a" "$build/src/control/libvl_control.a" -pthread \
  -o "$work/bench_server"
mkdir -p "$work/files"
head -c 5120 /dev/urandom >"$work/files/thumb.jpg"

ulimit -n 20000 2>/dev/null || true
"$work/bench_server" "$onPort" "$work/files" 2>"$work/on.log" &
pids+=($!)
VISTRELO_BENCH_SAME_USER_CHECK=off "$work/bench_server" "$offPort" "$work/files" \
  2>"$work/off.log" &
pids+=($!)
sleep 1
curl -sf -o /dev/null "http://127.0.0.1:$onPort/thumb.jpg"
curl -sf -o /dev/null "http://127.0.0.1:$offPort/thumb.jpg"

# One wrk run: prints "requests/s p99-in-ms failures".
measure() {
  local port=$1 connections=$2 out
  out=$(wrk -t4 -c"$connections" -d"${seconds}s" --latency -H "Connection: close" \
    "http://127.0.0.1:$port/thumb.jpg")
  awk '/^Requests\/sec/ {rps = $2}
       $1 == "99%" {t = $2; v = t + 0; if (t ~ /us$/) v /= 1000; else if (t ~ /ms$/) v += 0;
                    else if (t ~ /s$/) v *= 1000; p99 = v}
       /Non-2xx/ {n += $NF} /Socket errors/ {gsub(",", ""); n += $4 + $6 + $8 + $10}
       END {printf "%s %.2f %d\n", rps, p99, n}' <<<"$out"
}
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

printf '%5s | %-28s | %-28s | %s\n' conns "check on: req/s p99 ms fail" \
  "check off: req/s p99 ms fail" "on/off: req/s p99"
for connections in 64 256; do
  : >"$work/on.txt"
  : >"$work/off.txt"
  for ((round = 0; round < rounds; ++round)); do
    measure $onPort "$connections" >>"$work/on.txt"
    measure $offPort "$connections" >>"$work/off.txt"
  done
  onRps=$(cut -d' ' -f1 "$work/on.txt" | median)
  onP99=$(cut -d' ' -f2 "$work/on.txt" | median)
  onFail=$(awk '{n += $3} END {print n}' "$work/on.txt")
  offRps=$(cut -d' ' -f1 "$work/off.txt" | median)
  offP99=$(cut -d' ' -f2 "$work/off.txt" | median)
  offFail=$(awk '{n += $3} END {print n}' "$work/off.txt")
  printf '%5s | %9.0f %8.2f %8s | %9.0f %8.2f %8s | %.3f %.3f\n' "$connections" \
    "$onRps" "$onP99" "$onFail" "$offRps" "$offP99" "$offFail" \
    "$(awk -v a="$onRps" -v b="$offRps" 'BEGIN {print a / b}')" \
    "$(awk -v a="$onP99" -v b="$offP99" 'BEGIN {print a / b}')"
done
# wrk closes the connections still waiting to be accepted when a run ends; the server finds
# their owner gone and refuses them, which nobody sees. A refusal of this user would be a
# fault.
if grep -q "Refused a connection of user" "$work/on.log"; then
  echo "warning: the server with the check refused this user:" >&2
  grep -m3 "Refused a connection of user" "$work/on.log" >&2
fi
echo "connections refused with their owner gone (closed by wrk at the end of a run):" \
  "$(grep -c "whose owner cannot be found" "$work/on.log" || true)"
