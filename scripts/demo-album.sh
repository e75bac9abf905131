#!/usr/bin/env bash
# Makes a demo album in the folder given (default: vistrelo-demo-album under $HOME, or under
# /tmp when $HOME cannot be written): a dozen photos generated with ImageMagick, some of them
# given a place, a date and a caption with the program's tag options, then their previews
# and the catalogue with -thumbs. Prints where the album is. Safe to run again. The labels
# are drawn with a font file named outright (fonts-dejavu-core, from scripts/setup.sh):
# ImageMagick's default font is a PostScript one that a fresh machine does not have.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
program="${VISTRELO_PROGRAM:-$root/obj/x86_64-linux/vistrelo}"
if [ ! -x "$program" ]; then
  echo "No program at $program: build it first (scripts/setup.sh)." >&2
  exit 1
fi

font=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf
if [ ! -r "$font" ]; then
  echo "No font at $font: install fonts-dejavu-core (scripts/setup.sh does)." >&2
  exit 1
fi

folder="${1:-}"
if [ -z "$folder" ]; then
  base="${HOME:-/tmp}"
  if ! { mkdir -p "$base" && [ -w "$base" ]; } 2>/dev/null; then base=/tmp; fi
  folder="$base/vistrelo-demo-album"
fi
mkdir -p "$folder"
folder="$(cd "$folder" && pwd)"

# name | picture | latitude | longitude | date | caption (empty fields: left unset)
photos=(
  "alps.jpg|gradient:skyblue-white|45.83264|6.86527|2009:07:14 10:32:00|Sunrise over the Mont Blanc massif"
  "lake.jpg|gradient:navy-lightblue|46.45417|6.55000|2009:07:15 18:05:10|Evening at Lake Geneva & the Alps"
  "desert.jpg|gradient:gold-sienna|23.41667|25.66667|2008:03:02 07:45:00|Dunes of the \"Great Sand Sea\""
  "reef.jpg|gradient:turquoise-darkblue|-16.91861|145.77861|2010:01:20 12:00:00|Coral reef off Cairns"
  "fjord.jpg|gradient:slategray-darkgreen|61.20000|6.88333|2007:06:30 22:40:00|Sognefjord at midnight"
  "canyon.jpg|gradient:orange-brown|36.10000|-112.10000|2006:09:11 16:20:00|Grand Canyon, South Rim"
  "city.jpg|plasma:gray-black|40.75800|-73.98550||Times Square"
  "forest.jpg|plasma:green-darkgreen|||2008:10:05 09:15:00|A walk in the woods"
  "harbour.jpg|gradient:lightblue-gray|-33.85678|151.21530|2010:12:31 23:59:00|"
  "garden.jpg|plasma:yellow-green||||"
  "snow.jpg|gradient:white-lightgray||||"
  "sunset.jpg|gradient:red-purple||||"
)

echo "Making a demo album in $folder"
seed=1
for row in "${photos[@]}"; do
  IFS='|' read -r name picture latitude longitude date caption <<<"$row"
  title="${name%.jpg}"
  convert -seed "$seed" -size 1600x1200 "$picture" \
    -gravity center -font "$font" -pointsize 120 -fill white -stroke black -strokewidth 3 \
    -annotate 0 "$title" -quality 90 "$folder/$name"
  seed=$((seed + 1))
  tags=()
  if [ -n "$latitude" ]; then tags+=(-Latitude= "$latitude" -Longitude= "$longitude"); fi
  if [ -n "$date" ]; then tags+=(-Date= "$date"); fi
  if [ -n "$caption" ]; then tags+=(-Description= "$caption"); fi
  if [ ${#tags[@]} -gt 0 ]; then
    "$program" "${tags[@]}" "$folder/$name" 2>/dev/null
  fi
done

"$program" -thumbs "$folder" 2>/dev/null
count=$(ls "$folder" | grep -c '^thumb_')
echo "The album has $count photos with their previews and catalogue:"
echo "  $folder/photocatalogue.js"
