#!/usr/bin/env bash
# Sets everything up, builds the three flavours and runs every test under ctest:
#   build-fuzz   clang with libFuzzer, ASan and UBSan: each fuzz target runs briefly
#   build-asan   the whole suite under AddressSanitizer and UndefinedBehaviorSanitizer
#   build        the normal build (warnings as errors), whose ctest summary closes the run
# The first flavour that fails stops the run with its own summary.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="$(nproc)"
"$root/scripts/setup.sh"

cmake -S "$root" -B "$root/build-fuzz" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
  -DVISTRELO_FUZZ=ON -DBUILD_TESTING=OFF -DVISTRELO_FLAVOUR=64-linux-fuzz \
  -DVISTRELO_FUZZ_SECONDS="${VISTRELO_FUZZ_SECONDS:-20}" >/dev/null
cmake --build "$root/build-fuzz"
# Fuzz tests are registered in build-fuzz/fuzz; run them there.
if [ -f "$root/build-fuzz/fuzz/CTestTestfile.cmake" ]; then
  (cd "$root/build-fuzz/fuzz" && ctest --output-on-failure -j "$jobs")
fi

cmake -S "$root" -B "$root/build-asan" -G Ninja -DVISTRELO_WERROR=ON -DVISTRELO_SANITIZE=ON \
  -DVISTRELO_FLAVOUR=64-linux-asan >/dev/null
cmake --build "$root/build-asan"
(cd "$root/build-asan" && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j "$jobs")

cd "$root/build" && ctest --output-on-failure -j "$jobs"
