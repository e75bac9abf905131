#!/usr/bin/env bash
# The real server against its peers, in one run:
#   1. Files: the program's server (router, file serving, every connection check, the
#      same-user check among them) against nginx serving the same album files, both closing
#      every connection after its reply (wrk -H "Connection: close", nginx
#      keepalive_timeout 0): a 5 KB thumbnail and a 500 KB preview at 64 and 256
#      connections.
#   2. A 5,000-photo album (small generated photos): photolist on a freshly started server
#      (the catalogue read from disk) and on a warm one; writephototags one photo at a time
#      from one client (the reply ends when the catalogue is rewritten), against
#      `exiftool -overwrite_original` setting the same place in one photo.
#   bench/server/run.sh [seconds per wrk run, default 10]
# Needs wrk, nginx, exiftool, ImageMagick's convert, curl and python3 (bench/setup.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
seconds=${1:-10}
photos=${PHOTOS:-5000}
for tool in wrk nginx exiftool convert curl python3; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (run bench/setup.sh)" >&2; exit 1; }
done
work=$(mktemp -d /tmp/vistrelo-bench-server-XXXXXX)
# nginx workers run as another user and must be able to read the files.
chmod 755 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The program in release form, in a build folder and an obj/ flavour of its own.
build="$root/build-bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DVISTRELO_FLAVOUR=64-linux-bench >/dev/null
ninja -C "$build" -j8 vistrelo >/dev/null
# A scratch installation with a copy of the program under a name of its own, so that
# starting it ends no other server on the machine and writes nothing into the checkout.
install="$work/install"
mkdir -p "$install/obj/x86_bench"
cp -r "$root/lib" "$root/cgi" "$install/"
[ -f "$install/lib/vistrelo-in.kml" ] ||
  printf '<kml><NetworkLink><Link><href>http://127.0.0.1:@serverPort@/vlserver.cgi?ACTION=kmlskiffer</href></Link></NetworkLink></kml>\n' \
    >"$install/lib/vistrelo-in.kml"
program="$install/obj/x86_bench/vistrelo-bench-$$"
cp "$root/obj/x86_64-linux-bench/vistrelo" "$program"


ourPort=${OUR_PORT:-18382}
nginxPort=${NGINX_PORT:-18383}
# Starts our server; its pid in $server.
start_server() {
  "$program" -port "$ourPort" -nobrowser 2>>"$work/server.log" &
  server=$!
  pids+=("$server")
  for _ in $(seq 500); do
    grep -q "Started the server on port $ourPort" "$work/server.log" 2>/dev/null && return
    sleep 0.01
  done
  echo "our server did not start:" >&2
  cat "$work/server.log" >&2
  exit 1
}
stop_server() {
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  : >"$work/server.log"
}

# 1. Files.
files="$work/files"
mkdir -p "$files"
head -c 5120 /dev/urandom >"$files/thumb_a.jpg"
head -c 512000 /dev/urandom >"$files/lores_a.jpg"
chmod 755 "$files"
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
  server { listen 127.0.0.1:$nginxPort backlog=4096; root /; }
}
CONF
ulimit -n 20000 2>/dev/null || true
start_server
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
pids+=($!)
sleep 1
curl -sf -o /dev/null "http://127.0.0.1:$ourPort$files/thumb_a.jpg"
curl -sf -o /dev/null "http://127.0.0.1:$nginxPort$files/thumb_a.jpg"

# Processor time (user and system, in clock ticks) the given processes have used so far.
cpu_ticks() {
  local total=0 pid ticks
  for pid in "$@"; do
    ticks=$(sed 's/^.*) //' "/proc/$pid/stat" | awk '{print $12 + $13}')
    total=$((total + ticks))
  done
  echo "$total"
}
# One wrk run against the server made of the processes `pids` (a space-separated list):
# prints "requests/s p50 p90 p99 failures cpu-microseconds-per-request". The processor time
# a request costs the server is the figure that other load on the machine disturbs least.
measure() {
  local port=$1 path=$2 connections=$3 pids=$4 out before after
  # shellcheck disable=SC2086
  before=$(cpu_ticks $pids)
  out=$(wrk -t4 -c"$connections" -d"${seconds}s" --latency -H "Connection: close" \
    "http://127.0.0.1:$port$path")
  # shellcheck disable=SC2086
  after=$(cpu_ticks $pids)
  local rps p50 p90 p99 failures requests cpu
  rps=$(awk '/^Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p90=$(awk '$1 == "90%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  failures=$(awk '/Non-2xx/ {n += $NF} /Socket errors/ {gsub(",", ""); n += $4 + $6 + $8 + $10} END {print n + 0}' <<<"$out")
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  cpu=$(awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" -v n="$requests" \
    'BEGIN {printf "%.1f", t / hz * 1e6 / n}')
  echo "$rps $p50 $p90 $p99 $failures $cpu"
}
# Latency in milliseconds from wrk's "123.45us", "1.23ms" or "1.2s".
ms() {
  awk -v t="$1" 'BEGIN { v = t + 0; if (t ~ /us$/) v /= 1000; else if (t ~ /ms$/) v += 0;
    else if (t ~ /s$/) v *= 1000; printf "%.2f", v }'
}

nginxPids="$(cat "$work/nginx/nginx.pid") $(pgrep -P "$(cat "$work/nginx/nginx.pid")" | tr '\n' ' ')"
echo "1. Files, every connection closed after its reply ($seconds s a run; cpu: the server's"
echo "   processor time per request, in microseconds)"
printf '%-12s %5s | %-38s | %-38s | %s\n' file conns "vistrelo: req/s p50 p90 p99 fail cpu" \
  "nginx: req/s p50 p90 p99 fail cpu" "ratios: req/s p99 cpu"
for file in thumb_a.jpg lores_a.jpg; do
  for connections in 64 256; do
    read -r -a ours <<<"$(measure "$ourPort" "$files/$file" "$connections" "$server")"
    read -r -a peer <<<"$(measure "$nginxPort" "$files/$file" "$connections" "$nginxPids")"
    printf '%-12s %5s | %8.0f %6s %6s %6s %3s %6s | %8.0f %6s %6s %6s %3s %6s | %.2f %.2f %.2f\n' \
      "$file" "$connections" "${ours[0]}" "$(ms "${ours[1]}")" "$(ms "${ours[2]}")" \
      "$(ms "${ours[3]}")" "${ours[4]}" "${ours[5]}" "${peer[0]}" "$(ms "${peer[1]}")" \
      "$(ms "${peer[2]}")" "$(ms "${peer[3]}")" "${peer[4]}" "${peer[5]}" \
      "$(awk -v a="${ours[0]}" -v b="${peer[0]}" 'BEGIN {print a / b}')" \
      "$(awk -v a="$(ms "${ours[3]}")" -v b="$(ms "${peer[3]}")" 'BEGIN {print a / b}')" \
      "$(awk -v a="${ours[5]}" -v b="${peer[5]}" 'BEGIN {print a / b}')"
  done
done
stop_server

# 2. The 5,000-photo album: copies of one small photo.
album="$work/album"
mkdir -p "$album"
convert -size 160x120 plasma:fractal -quality 85 "$work/base.jpg"
python3 - "$work/base.jpg" "$album" "$photos" <<'PY'
import shutil, sys
base, album, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
for i in range(1, count + 1):
    shutil.copyfile(base, f"{album}/IMG_{i:05d}.jpg")
PY
"$program" -query "ACTION=remakecatalogue&DIRECTORY=$album" >/dev/null 2>>"$work/query.log"

# Seconds of one request, as curl measures it (to the end of the reply).
request() {
  curl -s -o /dev/null -w '%{time_total}\n' "http://127.0.0.1:$ourPort$1"
}
median_ms() {
  python3 -c 'import statistics, sys; v = [float(x) for x in sys.stdin if x.strip()]; print("%.2f" % (statistics.median(v) * 1000))'
}

list="/vlserver.cgi?ACTION=photolist&DIRECTORY=$album"
cold=()
for _ in $(seq 7); do
  start_server
  cold+=("$(request "$list")")
  stop_server
done
start_server
request "$list" >/dev/null
warm=$(for _ in $(seq 20); do request "$list"; done | median_ms)
coldMedian=$(printf '%s\n' "${cold[@]}" | median_ms)
catalogueBytes=$(stat -c %s "$album/photocatalogue.js")

writes=$(for i in $(seq 1 50); do
  request "/vlserver.cgi?ACTION=writephototags&DIRECTORY=$album&PHOTO=IMG_$(printf %05d $((i * 97 % photos + 1))).jpg&Latitude=45.5&Longitude=-1.25"
done | median_ms)
stop_server
grep -q 'Latitude:"45.5"' "$album/photocatalogue.js" || { echo "the writes did not reach the catalogue" >&2; exit 1; }

# What a user would run instead: exiftool on one photo at a time.
exif=$(python3 - "$album" "$photos" <<'PY'
import statistics, subprocess, sys, time
album = sys.argv[1]
times = []
for i in range(1, 21):
    photo = f"{album}/IMG_{i * 211 % int(sys.argv[2]) + 1:05d}.jpg"
    start = time.perf_counter()
    subprocess.run(["exiftool", "-q", "-overwrite_original", "-GPSLatitude=45.5",
                    "-GPSLatitudeRef=N", "-GPSLongitude=1.25", "-GPSLongitudeRef=W", photo],
                   check=True)
    times.append(time.perf_counter() - start)
print("%.2f" % (statistics.median(times) * 1000))
PY
)

echo
echo "2. A $photos-photo album (catalogue $catalogueBytes bytes); medians"
printf '  photolist, freshly started server: %8s ms\n' "$coldMedian"
printf '  photolist, warm server:            %8s ms\n' "$warm"
printf '  writephototags, one client:        %8s ms a photo (catalogue rewritten each time)\n' "$writes"
printf '  exiftool -overwrite_original:      %8s ms a photo\n' "$exif"
printf '  exiftool / writephototags:         %8.1f\n' "$(awk -v a="$exif" -v b="$writes" 'BEGIN {print a / b}')"
