#!/bin/bash
# The place names of 20,000 photo positions (the look-up the album page's names and
# -PlaceNames use), against the plain way: a scan of every place for the nearest. Prints the
# time to read the data, the medians and the ratio.
#   bench/placenames/run.sh [rounds, default 7]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
rounds=${1:-7}
work=$(mktemp -d /tmp/vistrelo-bench-placenames-XXXXXX)
trap 'rm -rf "$work"' EXIT

build="$root/build-bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
ninja -C "$build" vl_album place_names_data >/dev/null
g++ -std=c++20 -O2 -D_GNU_SOURCE -I"$root/src" "$here/bench_lookup.cpp" \
  "$build/src/album/libvl_album.a" "$build/src/metadata/libvl_metadata.a" \
  "$build/src/control/libvl_base.a" -lexif -lexpat -pthread -o "$work/bench_lookup"
"$work/bench_lookup" "$root/lib" "$rounds"
