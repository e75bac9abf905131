#!/bin/bash
# What the server's same-user check costs: the file-serving bench server with the check on
# and with it off, side by side in one run, measured with wrk (connections closed after each
# reply) for a 5 KB thumbnail at 64 and 256 connections. The two servers are measured in
# turns, several rounds, and the medians are compared: requests per second, p99 latency, and
# the server's own processor time per request.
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
  "$build/src/web/libvl_webcore.a" "$build/src/base/libvl_base.a" -pthread \
  -o "$work/bench_server"
mkdir -p "$work/files"
head -c 5120 /dev/urandom >"$work/files/thumb.jpg"

ulimit -n 20000 2>/dev/null || true
"$work/bench_server" "$onPort" "$work/files" 2>"$work/on.log" &
onPid=$!
pids+=($onPid)
VISTRELO_BENCH_SAME_USER_CHECK=off "$work/bench_server" "$offPort" "$work/files" \
  2>"$work/off.log" &
offPid=$!
pids+=($offPid)
sleep 1
curl -sf -o /dev/null "http://127.0.0.1:$onPort/thumb.jpg"
curl -sf -o /dev/null "http://127.0.0.1:$offPort/thumb.jpg"

# The server's processor time so far, in clock ticks (user and system).
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)

# One wrk run against the server `pid` on `port`: prints "requests/s p99-in-ms failures
# server-processor-microseconds-per-request". The last figure is the least disturbed by
# whatever else the machine runs.
measure() {
  local pid=$1 port=$2 connections=$3 out before after
  before=$(ticks "$pid")
  out=$(wrk -t4 -c"$connections" -d"${seconds}s" --latency -H "Connection: close" \
    "http://127.0.0.1:$port/thumb.jpg")
  after=$(ticks "$pid")
  awk -v cpu=$((after - before)) -v hz="$hz" '/^Requests\/sec/ {rps = $2}
       /requests in/ {requests = $1}
       $1 == "99%" {t = $2; v = t + 0; if (t ~ /us$/) v /= 1000; else if (t ~ /ms$/) v += 0;
                    else if (t ~ /s$/) v *= 1000; p99 = v}
       /Non-2xx/ {n += $NF} /Socket errors/ {gsub(",", ""); n += $4 + $6 + $8 + $10}
       END {printf "%s %.2f %d %.2f\n", rps, p99, n, cpu / hz * 1e6 / requests}' <<<"$out"
}
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

printf '%5s | %-36s | %-36s | %s\n' conns "check on: req/s p99-ms fail cpu-us/req" \
  "check off: req/s p99-ms fail cpu-us/req" "on/off: req/s p99 cpu"
for connections in 64 256; do
  : >"$work/on.txt"
  : >"$work/off.txt"
  for ((round = 0; round < rounds; ++round)); do
    measure $onPid $onPort "$connections" >>"$work/on.txt"
    measure $offPid $offPort "$connections" >>"$work/off.txt"
  done
  read -r onRps onP99 onCpu <<<"$(for f in 1 2 4; do cut -d' ' -f$f "$work/on.txt" | median; done | xargs)"
  read -r offRps offP99 offCpu <<<"$(for f in 1 2 4; do cut -d' ' -f$f "$work/off.txt" | median; done | xargs)"
  onFail=$(awk '{n += $3} END {print n}' "$work/on.txt")
  offFail=$(awk '{n += $3} END {print n}' "$work/off.txt")
  printf '%5s | %9.0f %8.2f %6s %9.2f | %9.0f %8.2f %6s %9.2f | %.3f %.3f %.3f\n' "$connections" \
    "$onRps" "$onP99" "$onFail" "$onCpu" "$offRps" "$offP99" "$offFail" "$offCpu" \
    "$(awk -v a="$onRps" -v b="$offRps" 'BEGIN {print a / b}')" \
    "$(awk -v a="$onP99" -v b="$offP99" 'BEGIN {print a / b}')" \
    "$(awk -v a="$onCpu" -v b="$offCpu" 'BEGIN {print a / b}')"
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
