#!/usr/bin/env bash
# Tag writes through the real server, each answered once its photo and its album record are
# stored, against exiftool writing the same place into the same photos:
#   - WRITES writephototags (default 400) from CLIENTS clients at once (default 8), on a
#     SMALL-photo album (default 40) and on a LARGE-photo album (default 20,000), photos of
#     the album in turn; then the same writes from one client, one after another (median);
#   - `exiftool -overwrite_original` setting the same place in the same number of photos,
#     CLIENTS runs at a time.
# Printed: total times, medians, and the ratios large/small and exiftool/ours.
#   bench/writes/run.sh            builds the program in release form and measures it
#   PROGRAM=path bench/writes/run.sh   measures that program instead (another version)
# Needs exiftool, ImageMagick's convert and python3 (bench/setup.sh). Albums are generated
# into a scratch folder and removed at the end.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
writes=${WRITES:-400}
clients=${CLIENTS:-8}
small=${SMALL:-40}
large=${LARGE:-20000}
port=${PORT:-18392}
for tool in exiftool convert python3; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (run bench/setup.sh)" >&2; exit 1; }
done
work=$(mktemp -d /tmp/vistrelo-bench-writes-XXXXXX)
server=
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

source_program=${PROGRAM:-}
if [ -z "$source_program" ]; then
  build="$root/build-bench"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DVISTRELO_FLAVOUR=64-linux-bench >/dev/null
  ninja -C "$build" -j8 vistrelo >/dev/null
  source_program="$root/obj/x86_64-linux-bench/vistrelo"
fi
# A scratch installation with a copy under a name of its own: starting it ends no other
# server on the machine and writes nothing into the checkout.
install="$work/install"
mkdir -p "$install/obj/x86_bench"
cp -r "$root/lib" "$root/cgi" "$install/"
program="$install/obj/x86_bench/vistrelo-writes-$$"
cp "$source_program" "$program"

convert -size 160x120 plasma:fractal -quality 85 "$work/base.jpg"
make_album() {
  python3 - "$work/base.jpg" "$1" "$2" <<'PY'
import os, shutil, sys
base, album, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
os.makedirs(album)
for i in range(count):
    shutil.copyfile(base, f"{album}/IMG_{i:05d}.jpg")
PY
  "$program" -query "ACTION=remakecatalogue&DIRECTORY=$1" >/dev/null 2>>"$work/query.log"
}
make_album "$work/small" "$small"
make_album "$work/large" "$large"

"$program" -port "$port" -nobrowser 2>>"$work/server.log" &
server=$!
for _ in $(seq 500); do
  grep -q "Started the server on port $port" "$work/server.log" 2>/dev/null && break
  sleep 0.01
done

# Prints "total-seconds median-ms" for WRITES writes from `clients` clients at once.
drive() {
  python3 - "$port" "$1" "$2" "$3" "$writes" <<'PY'
import socket, statistics, sys, threading, time
port, album, count, clients, writes = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
latencies, failures, lock = [], [], threading.Lock()
jobs = iter(range(writes))
def write(i):
    target = (f"/vlserver.cgi?ACTION=writephototags&DIRECTORY={album}&PHOTO=IMG_{i % count:05d}.jpg"
              f"&Latitude={10 + i % 70}.5&Longitude=-1.25&Description=write%20{i}")
    start = time.perf_counter()
    with socket.create_connection(("127.0.0.1", int(port))) as s:
        s.sendall(f"GET {target} HTTP/1.0\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
        reply = b""
        while chunk := s.recv(65536):
            reply += chunk
    elapsed = time.perf_counter() - start
    with lock:
        latencies.append(elapsed)
        if b'msg_result = "OK"' not in reply:
            failures.append(reply[-200:])
def client():
    while True:
        with lock:
            i = next(jobs, None)
        if i is None:
            return
        write(i)
start = time.perf_counter()
threads = [threading.Thread(target=client) for _ in range(clients)]
for t in threads: t.start()
for t in threads: t.join()
total = time.perf_counter() - start
if failures:
    sys.exit(f"{len(failures)} writes failed, e.g. {failures[0]!r}")
print("%.3f %.2f" % (total, statistics.median(latencies) * 1000))
PY
}
read -r smallTotal smallLoaded <<<"$(drive "$work/small" "$small" "$clients")"
read -r largeTotal largeLoaded <<<"$(drive "$work/large" "$large" "$clients")"
read -r _ smallOne <<<"$(drive "$work/small" "$small" 1)"
read -r _ largeOne <<<"$(drive "$work/large" "$large" 1)"
kill "$server"
wait "$server" 2>/dev/null || true
server=
grep -q 'Description:"write 399"' "$work/large/photocatalogue.js" ||
  { echo "the writes did not reach the catalogue" >&2; exit 1; }

# The same place written into as many photos by exiftool, CLIENTS runs at a time.
exifStart=$(date +%s.%N)
# shellcheck disable=SC2016  # expanded by the inner shell
seq 0 $((writes - 1)) | xargs -P "$clients" -I{} sh -c \
  'exiftool -q -overwrite_original -GPSLatitude=45.5 -GPSLatitudeRef=N -GPSLongitude=1.25 \
     -GPSLongitudeRef=W "$(printf "%s/IMG_%05d.jpg" "$1" "$2")"' _ "$work/large" {}
exifTotal=$(awk -v a="$exifStart" -v b="$(date +%s.%N)" 'BEGIN {printf "%.3f", b - a}')

echo "$writes writephototags from $clients clients at once, each answered once stored"
printf '  %6s-photo album: %7.3f s in all, %7.2f ms median; one client: %7.2f ms median\n' \
  "$small" "$smallTotal" "$smallLoaded" "$smallOne" "$large" "$largeTotal" "$largeLoaded" "$largeOne"
printf '  exiftool -overwrite_original, %d at a time: %7.3f s in all\n' "$clients" "$exifTotal"
printf '  large / small album:          %6.2f\n' "$(awk -v a="$largeTotal" -v b="$smallTotal" 'BEGIN {print a / b}')"
printf '  exiftool / large album:       %6.1f\n' "$(awk -v a="$exifTotal" -v b="$largeTotal" 'BEGIN {print a / b}')"
