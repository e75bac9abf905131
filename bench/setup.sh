#!/usr/bin/env bash
# Installs the peers the benchmarks measure against, then builds the program.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VISTRELO_SETUP_EXTRA="hyperfine wrk nginx-light lighttpd libvips-tools python3 time curl" "$root/scripts/setup.sh"
