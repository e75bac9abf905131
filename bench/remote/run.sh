#!/bin/bash
# The relay of a remote album against fetching from the remote web server directly: lighttpd
# serves a 5 KB thumbnail and a 500 KB preview, and wrk (64 connections, each closed after
# its reply on both sides) fetches them through the relay of the program's server (a path
# that begins with the album's escaped address), then from lighttpd,
# in turn for a number of rounds; the medians of the rounds are printed. Other load on the
# machine moves single runs a lot: rounds taken in turn keep the two sides comparable.
#   bench/remote/run.sh [seconds per run, default 10] [rounds, default 3]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
seconds=${1:-10}
rounds=${2:-3}
connections=64
work=$(mktemp -d /tmp/vistrelo-bench-remote-XXXXXX)
# Ports nothing listens on now: other benchmarks may run on this machine at the same time.
freePort() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
relayPort=$(freePort)
remotePort=$(freePort)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The program in release form, in a build folder and an obj/ flavour of its own, copied
# into a scratch installation under a name of its own, so that starting it ends no other
# server on the machine and writes nothing into the checkout.
build="$root/build-bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DVISTRELO_FLAVOUR=64-linux-bench >/dev/null
ninja -C "$build" -j4 vistrelo >/dev/null
install="$work/install"
mkdir -p "$install"
cp -r "$root/lib" "$root/cgi" "$install/"
program="$install/vistrelo-relay-bench-$$"
cp "$root/obj/x86_64-linux-bench/vistrelo" "$program"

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
"$program" -port "$relayPort" -nobrowser 2>"$work/relay.log" &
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

# The median of the numbers on standard input.
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

printf '%-16s | %-30s | %-30s | %s\n' file "relay: req/s p50 p99 fail" \
  "lighttpd: req/s p50 p99 fail" "ratios: req/s p99"
for file in thumb_photo.jpg lores_photo.jpg; do
  : >"$work/ours" && : >"$work/peer"
  for ((round = 0; round < rounds; round++)); do
    read -r rps p50 p90 p99 failures <<<"$(measure "$relayed/$file")"
    echo "$rps $(ms "$p50") $(ms "$p99") $failures" >>"$work/ours"
    read -r rps p50 p90 p99 failures <<<"$(measure "$remote/$file")"
    echo "$rps $(ms "$p50") $(ms "$p99") $failures" >>"$work/peer"
  done
  column() { awk -v c="$2" '{ print $c }' "$work/$1" | median; }
  printf '%-16s | %8.0f %7s %7s %4s | %8.0f %7s %7s %4s | %.2f %.2f\n' "$file" \
    "$(column ours 1)" "$(column ours 2)" "$(column ours 3)" "$(column ours 4)" \
    "$(column peer 1)" "$(column peer 2)" "$(column peer 3)" "$(column peer 4)" \
    "$(awk -v a="$(column ours 1)" -v b="$(column peer 1)" 'BEGIN {print a / b}')" \
    "$(awk -v a="$(column ours 3)" -v b="$(column peer 3)" 'BEGIN {print a / b}')"
done
