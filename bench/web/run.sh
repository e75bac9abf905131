#!/bin/bash
# The server's file replies against nginx serving the same files, measured with wrk in one
# run: every connection closed after its reply on both sides (wrk -H "Connection: close",
# nginx keepalive_timeout 0), at 64 and 256 connections, for a 5 KB thumbnail and a 500 KB
# preview; then the same with 1000 idle connections held open against our server.
#   bench/web/run.sh [seconds per run, default 10]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
seconds=${1:-10}
work=$(mktemp -d /tmp/vistrelo-bench-web-XXXXXX)
# nginx workers run as another user and must be able to read the files.
chmod 755 "$work"
ourPort=18282
nginxPort=18283
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Build the library in release form and the two bench programs against it.
build="$root/build-bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
ninja -C "$build" vl_webcore >/dev/null
g++ -std=c++20 -O2 -D_GNU_SOURCE -I"$root/src" "$here/bench_server.cpp" \
  "$build/src/web/libvl_webcore.a" "$build/src/base/libvl_base.a" -pthread \
  -o "$work/bench_server"
g++ -std=c++20 -O2 "$here/idle_clients.cpp" -o "$work/idle_clients"

# The files: a thumbnail and a preview of the sizes the album makes.
mkdir -p "$work/files"
head -c 5120 /dev/urandom >"$work/files/thumb.jpg"
head -c 512000 /dev/urandom >"$work/files/preview.jpg"

mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 8192; }
http {
  access_log off;
  keepalive_timeout 0;
  sendfile on;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  types { image/jpeg jpg; }
  server { listen 127.0.0.1:$nginxPort backlog=4096; root $work/files; }
}
CONF
ulimit -n 20000 2>/dev/null || true
"$work/bench_server" "$ourPort" "$work/files" 2>"$work/server.log" &
pids+=($!)
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
pids+=($!)
sleep 1
curl -sf -o /dev/null "http://127.0.0.1:$ourPort/thumb.jpg"
curl -sf -o /dev/null "http://127.0.0.1:$nginxPort/thumb.jpg"

# One wrk run: prints "requests/s p50 p90 p99 failures".
measure() {
  local port=$1 file=$2 connections=$3 out
  out=$(wrk -t4 -c"$connections" -d"${seconds}s" --latency -H "Connection: close" \
    "http://127.0.0.1:$port/$file")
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

printf '%-12s %5s | %-34s | %-34s | %s\n' file conns "vistrelo: req/s p50 p90 p99 fail" \
  "nginx: req/s p50 p90 p99 fail" "ratios: req/s p99"
for file in thumb.jpg preview.jpg; do
  for connections in 64 256; do
    read -r -a ours <<<"$(measure $ourPort $file $connections)"
    read -r -a peer <<<"$(measure $nginxPort $file $connections)"
    printf '%-12s %5s | %8.0f %7s %7s %7s %4s | %8.0f %7s %7s %7s %4s | %.2f %.2f\n' \
      "$file" "$connections" "${ours[0]}" "$(ms "${ours[1]}")" "$(ms "${ours[2]}")" \
      "$(ms "${ours[3]}")" "${ours[4]}" "${peer[0]}" "$(ms "${peer[1]}")" "$(ms "${peer[2]}")" \
      "$(ms "${peer[3]}")" "${peer[4]}" "$(awk -v a="${ours[0]}" -v b="${peer[0]}" 'BEGIN {print a / b}')" \
      "$(awk -v a="$(ms "${ours[3]}")" -v b="$(ms "${peer[3]}")" 'BEGIN {print a / b}')"
  done
done

echo
echo "With 1000 idle connections held open against vistrelo (thumb.jpg, 64 connections):"
read -r rps p50 p90 p99 failures <<<"$(measure $ourPort thumb.jpg 64)"
echo "  before: $rps req/s, p50 $(ms "$p50") ms, p99 $(ms "$p99") ms, $failures failed"
"$work/idle_clients" "$ourPort" 1000 $((seconds + 4)) >"$work/idle.out" &
idle=$!
sleep 2
read -r rps p50 p90 p99 failures <<<"$(measure $ourPort thumb.jpg 64)"
echo "  during: $rps req/s, p50 $(ms "$p50") ms, p99 $(ms "$p99") ms, $failures failed"
wait "$idle"
sed 's/^/  idle client: /' "$work/idle.out"
