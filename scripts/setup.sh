#!/usr/bin/env bash
# Installs what building and testing need (Debian 12) and builds the program into
# obj/x86_64-linux/. Safe to run again: it installs only what is missing and rebuilds
# only what changed.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

packages=(
  cmake ninja-build g++ pkg-config git
  libgtest-dev libexif-dev libexpat1-dev nlohmann-json3-dev
  imagemagick fonts-dejavu-core libimage-exiftool-perl exiv2 acl
  clang clang-format clang-tidy libclang-rt-14-dev
  libxcb1-dev libxcb-ewmh-dev
  # The Google Earth tests' desktop: a virtual display, a window manager, the desktop's
  # opener, and the file-type lookup by name that lets the opener outside a desktop
  # environment tell a .kml document from any XML file.
  xvfb openbox xdg-utils libfile-mimeinfo-perl
  # The published-album tests' web server.
  lighttpd
  # The album page's browser tests: Chromium, and a plain web server for a published album.
  chromium python3
)
# The album page's libraries and its browser tests come from npm; a machine that already has
# Node.js from elsewhere keeps it.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)
if [ "${VISTRELO_SETUP_EXTRA:-}" != "" ]; then
  read -r -a extra <<<"$VISTRELO_SETUP_EXTRA"
  packages+=("${extra[@]}")
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The album page's npm packages (Leaflet, its cluster layer, the browser test driver, the
# JavaScript lints eslint and prettier), as the
# lock file pins them; the build copies the page's libraries into lib/.
if [ ! -f "$root/node_modules/.package-lock.json" ] ||
  [ "$root/package-lock.json" -nt "$root/node_modules/.package-lock.json" ]; then
  (cd "$root" && npm ci --no-audit --no-fund --loglevel=error)
fi

build="${VISTRELO_BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" -G Ninja -DVISTRELO_WERROR=ON ${VISTRELO_CMAKE_ARGS:-} >/dev/null
cmake --build "$build"
