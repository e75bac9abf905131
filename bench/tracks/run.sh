#!/bin/bash
# Placing photos from a GPS track, side by side with exiftool -geotag on the same copies, and
# reading a 50 MB GPX track alone against the floor of reading the file (cat), in one run.
#
#   bench/tracks/run.sh [program]     (default: the newest obj/x86_*/vistrelo)
#
# Environment: BENCH_DIR (scratch folder on the real disk, default /var/tmp/vistrelo-bench),
# PHOTOS (default 300), FIXES (default 20000), RUNS (default 5).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
program=${1:-$(ls -t "$root"/obj/x86_*/vistrelo | head -1)}
work=${BENCH_DIR:-/var/tmp/vistrelo-bench}/tracks
photos=${PHOTOS:-300}
fixes=${FIXES:-20000}
runs=${RUNS:-5}
for tool in convert exiftool hyperfine python3 cc; do
  command -v $tool >/dev/null || { echo "missing $tool" >&2; exit 1; }
done
mkdir -p "$work"
cd "$work"
# Photo times are read on this computer's clock: the same zone for both tools.
export TZ=UTC

# The photos: camera-sized (4000x3000, about 3 MB, with camera EXIF), their capture times
# spread over the track, one every 3 minutes. Made once and kept between runs.
if [ ! -f master/.complete-$photos ]; then
  rm -rf master && mkdir -p master
  convert -seed 7 -size 4000x3000 plasma:fractal -quality 90 template.jpg
  exiftool -q -overwrite_original -Make=Bench -Model=Camera -ExposureTime=1/125 -FNumber=5.6 \
    -ISO=200 -FocalLength=35 -DateTimeOriginal="2024:06:01 06:00:00" template.jpg
  for i in $(seq 1 "$photos"); do
    name=$(printf 'master/p%04d.jpg' "$i")
    cp template.jpg "$name"
    minutes=$((i * 3))
    "$program" -Date= "$(printf '2024:06:01 %02d:%02d:00' $((6 + minutes / 60)) $((minutes % 60)))" \
      "$name" >/dev/null 2>&1
  done
  touch master/.complete-$photos
fi

# The tracks: $fixes fixes 3 s apart from 06:00 on (a 20,000-fix track covers 16 h 40 min),
# and a 50 MB one of the same shape for the parse alone.
python3 - "$fixes" <<'PY'
import sys, datetime, os
def write(name, count, step):
    start = datetime.datetime(2024, 6, 1, 6, 0, 0)
    with open(name, "w") as out:
        out.write('<?xml version="1.0" encoding="UTF-8"?>\n<gpx version="1.1" creator="bench" '
                  'xmlns="http://www.topografix.com/GPX/1/1">\n<trk><name>bench</name><trkseg>\n')
        for i in range(count):
            t = start + datetime.timedelta(seconds=i * step)
            out.write('<trkpt lat="%.7f" lon="%.7f"><ele>%.1f</ele><time>%s</time></trkpt>\n' %
                      (45 + i * 1e-5, 6 + i * 2e-5, 1000 + (i % 500) * 0.5,
                       t.strftime("%Y-%m-%dT%H:%M:%SZ")))
        out.write("</trkseg></trk></gpx>\n")
fixes = int(sys.argv[1])
if not os.path.exists("track-%d.gpx" % fixes):
    write("track-%d.gpx" % fixes, fixes, 3)
if not os.path.exists("big.gpx"):
    write("big.gpx", 500000, 0.1)
PY
big_size=$(stat -c %s big.gpx)
echo "photos: $photos in $work/master ($(du -sh master | cut -f1)); track: $fixes fixes;" \
  "big track: $((big_size / 1000000)) MB"

files=$(printf '%s ' master/p*.jpg)
wfiles=${files//master/copy}
fresh="rm -rf copy && cp -r master copy"
hyperfine --style basic --runs "$runs" --export-json place.json --prepare "$fresh" \
  -n vistrelo "$program -Track= track-$fixes.gpx $wfiles" \
  -n exiftool "exiftool -q -q -overwrite_original -geotag track-$fixes.gpx $wfiles" \
  -n exiftool+sync "exiftool -q -q -overwrite_original -geotag track-$fixes.gpx $wfiles && sync" \
  -n floor-copy "rm -rf copy2 && cp -r copy copy2" >/dev/null
# The floor of any save that leaves whole new copies on the disk: a copy of the photos,
# then the file system flushed (the source copy is flushed before the clock starts).
hyperfine --style basic --runs "$runs" --export-json stored.json \
  --prepare "rm -rf copy copy2 && cp -r master copy && sync -f copy" \
  -n floor-copy+sync "cp -r copy copy2 && sync -f copy2" >/dev/null

# The floor of any Expat reader: Expat's own pass over the file, with no handler.
cat > expat-floor.c <<'C'
#include <expat.h>
#include <fcntl.h>
#include <unistd.h>
int main(int argc, char** argv) {
  static char buffer[1 << 20];
  XML_Parser parser = XML_ParserCreate(0);
  int fd = argc > 1 ? open(argv[1], O_RDONLY) : -1;
  if (!parser || fd < 0) return 1;
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 || XML_Parse(parser, buffer, (int)n, n == 0) != XML_STATUS_OK) return 1;
    if (n == 0) return 0;
  }
}
C
cc -O2 -o expat-floor expat-floor.c -lexpat

# The parse alone: one photo taken long before the track, so that nothing is written; the
# same run on a one-fix track gives the program's fixed cost.
cp master/p0001.jpg lone.jpg
"$program" -Date= "2000:01:01 00:00:00" lone.jpg >/dev/null 2>&1
head -4 "track-$fixes.gpx" > tiny.gpx && echo "</trkseg></trk></gpx>" >> tiny.gpx
hyperfine --style basic --warmup 1 --runs "$runs" --export-json parse.json -i \
  -n vistrelo "$program -Track= big.gpx lone.jpg" \
  -n vistrelo-start "$program -Track= tiny.gpx lone.jpg" \
  -n expat-alone "./expat-floor big.gpx" \
  -n cat "cat big.gpx" >/dev/null

python3 - "$photos" "$big_size" <<'PY'
import json, sys
photos, size = int(sys.argv[1]), int(sys.argv[2])
def medians(name):
    return {r["command"]: r["median"] for r in json.load(open(name))["results"]}
place, parse = medians("place.json"), medians("parse.json")
place.update(medians("stored.json"))
print("\nPlacing %d photos from the track, a fresh copy each run (median of the runs)" % photos)
for k, v in place.items():
    print("  %-15s %8.3f s   %6.2f ms a photo" % (k, v, 1000 * v / photos))
print("  exiftool / vistrelo: %.1f (target: at least 10)" % (place["exiftool"] / place["vistrelo"]))
# Each of our saves is on the disk before its photo is replaced; exiftool leaves its copies
# to the page cache. With a sync after it, both runs end with the photos stored.
print("  exiftool+sync / vistrelo: %.1f (the same photos on disk at the end)" %
      (place["exiftool+sync"] / place["vistrelo"]))
print("  vistrelo / floor-copy+sync: %.2f (1: as fast as this disk stores whole copies)" %
      (place["vistrelo"] / place["floor-copy+sync"]))
print("\nReading a %.0f MB GPX track" % (size / 1e6))
for k, v in parse.items():
    print("  %-14s %8.3f s   %6.0f MB/s" % (k, v, size / 1e6 / v))
print("  vistrelo / cat: %.2f (target: at most 3)" % (parse["vistrelo"] / parse["cat"]))
print("  vistrelo / expat-alone: %.2f" % (parse["vistrelo"] / parse["expat-alone"]))
own = parse["vistrelo"] - parse["vistrelo-start"]
print("  without the fixed cost of a run (%.3f s): %.3f s, %.2f x cat" %
      (parse["vistrelo-start"], own, own / parse["cat"]))
PY
