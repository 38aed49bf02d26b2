#!/usr/bin/env bash
# Renders the PNG sizes of the icon from its SVG (data/icons); run after changing the SVG and
# commit the results. Needs rsvg-convert (apt-get install librsvg2-bin).
set -euo pipefail
cd "$(dirname "$0")/../data/icons"
id=com.orvanta.firmware_backup
for size in 16 24 32 48 64 128 256; do
  rsvg-convert -w "$size" -h "$size" "$id.svg" -o "$id-$size.png"
done
