#!/usr/bin/env bash
# Album benchmark: previews of a folder of camera-sized photos, and a second run on a folder
# whose previews are all fresh, each side by side with its peers in one run.
#
#   1. `vistrelo -thumbs` on a fresh copy of PHOTOS photos (4000x3000, about 3 MB each),
#      against (a) the plain sequential convert runs (two a photo, no hints), timed on SAMPLE
#      photos and scaled, and (b) libvips' vipsthumbnail making the same two sizes, run in
#      parallel over the same number of processors (one thread each, as ours).
#      The peak memory of each (all its processes together, sampled every 10 ms) is measured
#      in one more run apiece.
#   2. A second `vistrelo -thumbs` on MANY photos whose previews are all fresh, against
#      `exiftool -json` reading the same four tags of the same photos.
#
# Needs ImageMagick, exiftool, hyperfine and vipsthumbnail (Debian: libvips-tools).
# Photos are generated once into WORK (default /tmp/vistrelo-bench-album) and reused.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
program="${VISTRELO_PROGRAM:-$root/obj/x86_64-linux/vistrelo}"
work="${WORK:-/tmp/vistrelo-bench-album}"
photos="${PHOTOS:-200}"
sample="${SAMPLE:-20}"
many="${MANY:-1000}"
runs="${RUNS:-3}"
cores="$(nproc)"

for tool in convert exiftool hyperfine vipsthumbnail python3; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
[ -x "$program" ] || { echo "no program at $program (build it first)" >&2; exit 1; }

mkdir -p "$work/bases"
# Eight different camera-sized pictures; every photo of the folders is a copy of one.
for i in 1 2 3 4 5 6 7 8; do
  [ -f "$work/bases/base$i.jpg" ] || echo "$i"
done | xargs -r -P "$cores" -I{} convert -seed {} -size 4000x3000 plasma:fractal -blur 0x0.7 \
  -quality 92 "$work/bases/base{}.jpg"

# A folder of `count` photos named IMG_0001.jpg..., some of them with a place and a caption.
make_folder() {
  local folder="$1" count="$2"
  if [ -f "$folder/.complete" ] && [ "$(cat "$folder/.complete")" = "$count" ]; then return; fi
  rm -rf "$folder"
  mkdir -p "$folder"
  local i
  for i in $(seq 1 "$count"); do
    cp "$work/bases/base$(((i - 1) % 8 + 1)).jpg" "$(printf '%s/IMG_%04d.jpg' "$folder" "$i")"
  done
  for i in $(seq 1 7 "$count"); do
    "$program" -Latitude= 45.5 -Longitude= 6.8 -Description= "Photo $i" \
      "$(printf '%s/IMG_%04d.jpg' "$folder" "$i")" 2>/dev/null
  done
  echo "$count" >"$folder/.complete"
}
make_folder "$work/source" "$photos"
make_folder "$work/many" "$many"

cat >"$work/sequential.sh" <<'SCRIPT'
#!/bin/sh
# The plain way: two convert runs a photo, one after another, each decoding the whole photo.
cd "$1"
ls IMG_*.jpg | head -n "$2" | while read -r photo; do
  convert -strip -geometry 100x "$photo" "thumb_$photo"
  convert -strip -geometry 800x "$photo" "lores_$photo"
done
SCRIPT
cat >"$work/vips.sh" <<'SCRIPT'
#!/bin/sh
# vipsthumbnail making both sizes of every photo, one photo a process, $2 processes at once.
cd "$1"
ls IMG_*.jpg | VIPS_CONCURRENCY=1 xargs -P "$2" -I{} sh -c \
  'vipsthumbnail {} -s 100x -o "thumb_%s.jpg[strip]" && vipsthumbnail {} -s 800x -o "lores_%s.jpg[strip]"'
SCRIPT
cat >"$work/peak.py" <<'SCRIPT'
# Runs a shell command in a process group of its own and prints the peak of the resident
# memory of all its processes together, in MiB.
import os, subprocess, sys, time
child = subprocess.Popen(["sh", "-c", sys.argv[1]], start_new_session=True,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
page = os.sysconf("SC_PAGE_SIZE")
peak = 0
while child.poll() is None:
    total = 0
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if int(fields[2]) == child.pid:  # the process group
                total += int(fields[21]) * page
        except (OSError, IndexError, ValueError):
            pass
    peak = max(peak, total)
    time.sleep(0.01)
print(f"{peak / 1048576:.0f}")
SCRIPT
chmod +x "$work/sequential.sh" "$work/vips.sh"

fresh="rm -rf '$work/run' && mkdir '$work/run' && cp '$work/source'/IMG_*.jpg '$work/run'/"
echo "== $photos photos of 4000x3000 on $cores processors: making the previews"
hyperfine --style basic --runs "$runs" --prepare "$fresh" --export-json "$work/previews.json" \
  -n "vistrelo -thumbs" "'$program' -thumbs '$work/run' 2>/dev/null" \
  -n "vipsthumbnail x$cores" "'$work/vips.sh' '$work/run' $cores"
eval "$fresh"
python3 "$work/peak.py" "'$program' -thumbs '$work/run'" >"$work/peak-ours.txt"
eval "$fresh"
python3 "$work/peak.py" "'$work/vips.sh' '$work/run' $cores" >"$work/peak-vips.txt"
hyperfine --style basic --runs 1 --prepare "$fresh" --export-json "$work/sequential.json" \
  -n "sequential convert ($sample photos)" "'$work/sequential.sh' '$work/run' $sample"

echo "== $many photos whose previews are all fresh"
if ! "$program" -thumbs "$work/many" 2>/dev/null; then
  echo "vistrelo -thumbs failed on $work/many" >&2
  exit 1
fi
hyperfine --style basic --warmup 1 --runs "$((runs * 3))" --export-json "$work/fresh.json" \
  -n "vistrelo -thumbs (nothing to make)" "'$program' -thumbs '$work/many' 2>/dev/null" \
  -n "exiftool -json (4 tags)" \
  "exiftool -json -GPSLatitude -GPSLongitude -DateTimeOriginal -Description '$work/many'/IMG_*.jpg >/dev/null"

python3 - "$work" "$photos" "$sample" "$many" "$cores" <<'PY'
import json, sys
work, photos, sample, many, cores = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
def medians(name):
    with open(f"{work}/{name}.json") as f:
        return [r["median"] for r in json.load(f)["results"]]
ours, vips = medians("previews")
sequential = medians("sequential")[0] * photos / sample
second, exiftool = medians("fresh")
def peak(name):
    with open(f"{work}/peak-{name}.txt") as f:
        return int(f.read())
print(f"\nprocessors: {cores}")
print(f"previews of {photos} photos (median wall time):")
print(f"  vistrelo -thumbs          {ours:8.2f} s  ({ours / photos * 1000:.1f} ms a photo)")
print(f"  (a) sequential convert    {sequential:8.2f} s  (scaled from {sample}: {sequential / photos:.2f} s a photo)  ratio {sequential / ours:6.1f}x")
print(f"  (b) vipsthumbnail x{cores:<6} {vips:8.2f} s  ratio {vips / ours:6.2f}x")
print(f"peak memory of making the previews (all processes together):")
print(f"  vistrelo -thumbs          {peak('ours'):8d} MiB")
print(f"  vipsthumbnail x{cores:<10} {peak('vips'):8d} MiB")
print(f"second run on {many} fresh photos:")
print(f"  vistrelo -thumbs          {second:8.3f} s")
print(f"  exiftool -json (4 tags)   {exiftool:8.3f} s  ratio {exiftool / second:6.1f}x")
PY
