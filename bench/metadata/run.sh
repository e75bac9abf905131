#!/bin/bash
# Reading and setting photo tags on 500 camera-sized photos, side by side with exiftool,
# exiv2 and the floor (reading 64 KiB of each file; copying the files), in one run.
#
#   bench/metadata/run.sh [program]     (default: the newest obj/x86_*/vistrelo)
#
# Environment: BENCH_DIR (scratch folder on the real disk, default /var/tmp/vistrelo-bench),
# PHOTOS (default 500), RUNS (default 5).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
program=${1:-$(ls -t "$root"/obj/x86_*/vistrelo | head -1)}
work=${BENCH_DIR:-/var/tmp/vistrelo-bench}
photos=${PHOTOS:-500}
runs=${RUNS:-5}
for tool in convert exiftool exiv2 hyperfine cc; do
  command -v $tool >/dev/null || { echo "missing $tool" >&2; exit 1; }
done
mkdir -p "$work"
cd "$work"

# The corpus: a few 4000x3000 photos of about 3 MB with camera EXIF (and its thumbnail);
# every other one has a GPS position and every fourth an XMP description. Made once and kept
# between runs.
if [ ! -f master/.complete-v2-$photos ]; then
  rm -rf master templates && mkdir -p master templates
  for v in 0 1 2 3; do
    convert -seed $((v + 7)) -size 4000x3000 plasma:fractal -quality 90 templates/t$v.jpg
    # A camera's EXIF block carries a preview thumbnail of 160x120.
    convert templates/t$v.jpg -thumbnail 160x120 -quality 75 templates/thumb$v.jpg
    exiftool -q -overwrite_original "-ThumbnailImage<=templates/thumb$v.jpg" templates/t$v.jpg
    exiftool -q -overwrite_original -Make=Bench -Model="Camera $v" \
      -DateTimeOriginal="2019:0$((v + 1)):1$v 10:2$v:3$v" -ExposureTime=1/125 -FNumber=5.6 \
      -ISO=200 -FocalLength=35 templates/t$v.jpg
    if [ $((v % 2)) -eq 0 ]; then
      exiftool -q -overwrite_original -GPSLatitude=4$v.25 -GPSLatitudeRef=N \
        -GPSLongitude=1$v.5 -GPSLongitudeRef=W templates/t$v.jpg
    fi
    if [ $v -eq 0 ]; then
      exiftool -q -overwrite_original -XMP-dc:Description="A photo for the benchmark" \
        templates/t$v.jpg
    fi
  done
  for i in $(seq -w 1 "$photos"); do cp templates/t$((10#$i % 4)).jpg master/p$i.jpg; done
  touch master/.complete-v2-$photos
fi
echo "corpus: $photos photos, $(du -sh master | cut -f1) in $work/master"

# The floor for reading: the first 64 KiB of every file.
cat > floor.c <<'C'
#include <fcntl.h>
#include <unistd.h>
int main(int argc, char** argv) {
  static char buffer[65536];
  for (int i = 1; i < argc; ++i) {
    int fd = open(argv[i], O_RDONLY);
    if (fd < 0) return 1;
    if (read(fd, buffer, sizeof buffer) < 0) return 1;
    close(fd);
  }
  return 0;
}
C
cc -O2 -o floor floor.c

files=(master/p*.jpg)
rel=$(printf '%s ' "${files[@]}")
wfiles=$(printf '%s ' "${files[@]/master/copy}")

hyperfine --style basic --warmup 1 --runs "$runs" --export-json read.json \
  -n vistrelo "$program -Latitude -Longitude -Date -Description $rel" \
  -n exiftool "exiftool -n -fast2 -GPSLatitude -GPSLongitude -DateTimeOriginal -XMP-dc:Description $rel" \
  -n exiv2 "exiv2 -q -K Exif.GPSInfo.GPSLatitude -K Exif.GPSInfo.GPSLongitude -K Exif.Photo.DateTimeOriginal -K Xmp.dc.description pr $rel" \
  -n floor-64KiB "./floor $rel" \
  -n vistrelo-start "$program -Latitude ${files[0]}" >/dev/null

fresh="rm -rf copy && cp -r master copy"
hyperfine --style basic --runs "$runs" --export-json write.json --prepare "$fresh" \
  -n vistrelo "$program -Latitude= 12.5 -Longitude= -45.25 $wfiles" \
  -n exiftool "exiftool -q -overwrite_original -GPSLatitude=12.5 -GPSLatitudeRef=N -GPSLongitude=45.25 -GPSLongitudeRef=W $wfiles" \
  -n exiv2 "exiv2 -q -M'set Exif.GPSInfo.GPSLatitude 25/2 0/1 0/1' -M'set Exif.GPSInfo.GPSLatitudeRef N' -M'set Exif.GPSInfo.GPSLongitude 181/4 0/1 0/1' -M'set Exif.GPSInfo.GPSLongitudeRef W' mo $wfiles" \
  -n floor-copy "rm -rf copy2 && cp -r copy copy2" >/dev/null

# Peak memory of the reading run.
peak=$( (/usr/bin/time -f '%M' "$program" -Latitude -Longitude -Date -Description "${files[@]}" \
  >/dev/null 2>peak.txt) ; tail -1 peak.txt)

python3 - "$photos" "$peak" <<'PY'
import json, sys
photos, peak = int(sys.argv[1]), sys.argv[2]
def medians(name):
    return {r["command"]: r["median"] for r in json.load(open(name))["results"]}
read, write = medians("read.json"), medians("write.json")
print("\nReading the four tags of %d photos (median of the runs)" % photos)
for k, v in read.items():
    if k == "vistrelo-start": continue
    print("  %-12s %8.3f s   vistrelo is %6.2fx faster" % (k, v, v / read["vistrelo"]))
print("  vistrelo / floor: %.2f (target: at most 3)" % (read["vistrelo"] / read["floor-64KiB"]))
own = read["vistrelo"] - read["vistrelo-start"]
print("  without the program's fixed start-up (one photo: %.3f s): %.3f s, %.2f x the floor" %
      (read["vistrelo-start"], own, own / read["floor-64KiB"]))
print("  exiv2 / vistrelo: %.2f (target: at least 3)" % (read["exiv2"] / read["vistrelo"]))
print("\nSetting latitude and longitude on %d photos, a fresh copy each run" % photos)
for k, v in write.items():
    print("  %-12s %8.3f s   %6.2f ms a photo   vistrelo is %6.2fx faster" %
          (k, v, 1000 * v / photos, v / write["vistrelo"]))
print("  exiv2 / vistrelo: %.2f (target: at least 1)" % (write["exiv2"] / write["vistrelo"]))
print("  exiftool / vistrelo: %.2f (target: at least 3)" % (write["exiftool"] / write["vistrelo"]))
print("\nPeak memory reading %d photos: %.1f MB (target: under 50)" % (photos, int(peak) / 1024))
PY
