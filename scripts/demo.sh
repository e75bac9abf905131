#!/usr/bin/env bash
# Sets everything up, builds, and runs the program's main job.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
program="$root/obj/x86_64-linux/vistrelo"
if [ -x "$root/scripts/demo-album.sh" ]; then
  exec "$root/scripts/demo-album.sh" "$@"
fi
"$program" -help
