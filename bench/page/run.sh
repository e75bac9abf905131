#!/usr/bin/env bash
# Album page benchmark: generated albums of SIZES photos (default 5000 and 20000) opened
# through the real server in Debian's Chromium. For each: the time from navigation to the
# first screen of thumbnails shown, to the map's markers ready, and the longest main-thread
# task (PerformanceObserver long tasks, which only counts tasks over 50 ms) while the grid is
# scrolled from top to bottom and while the map is zoomed in and out, and the slowest step of
# that zoom; then the time of filter and sort switches (to the frame after grid and map show
# them) and their longest task. Targets for 5,000 photos: thumbnails and markers within 1 s,
# no task over 100 ms while scrolling, a zoom step under 200 ms, switches under 150 ms with no
# task over 50 ms.
#
# Needs what scripts/setup.sh installs (Chromium, node_modules) and a built program.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
export VISTRELO_PROGRAM="${VISTRELO_PROGRAM:-$root/obj/x86_64-linux/vistrelo}"
[ -x "$VISTRELO_PROGRAM" ] || { echo "no program at $VISTRELO_PROGRAM (build it first)" >&2; exit 1; }
exec node "$root/bench/page/bench.mjs" ${SIZES:-5000 20000}
