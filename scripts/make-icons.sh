#!/usr/bin/env bash
# Renders app/icons/DidareVO3Ziv353.svg, the one drawing of the application icon, into the sizes each platform
# needs, and writes them beside it; the results are committed, so that a build needs none of these tools. Run it
# after changing the drawing. Needs rsvg-convert (librsvg2-bin), icotool (icoutils) and ImageMagick: scripts/deps.sh
# --icons.
#
#   app/icons/hicolor/<N>x<N>/DidareVO3Ziv353.png   Linux's icon theme and the Qt window: 16 ... 256
#   app/icons/DidareVO3Ziv353.ico                   the Windows program's resource: 16, 20, 24, 32, 40, 48, 64, 256
#   app/icons/installer-header.bmp                  the Windows installer's header image: 150 x 57, the icon on white
#   app/icons/installer-side.bmp                    its welcome and finish pages' image: 164 x 314, the icon on white
set -euo pipefail

cd "$(dirname "$0")/../app/icons"
svg=DidareVO3Ziv353.svg
for size in 16 22 24 32 48 64 128 256; do
  mkdir -p "hicolor/${size}x${size}"
  rsvg-convert -w "$size" -h "$size" "$svg" -o "hicolor/${size}x${size}/DidareVO3Ziv353.png"
done
# The .ico's small sizes are what Windows shows at 100 to 250 % scaling; 256 is stored as PNG, the rest as bitmaps.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
small=()
for size in 16 20 24 32 40 48 64; do
  rsvg-convert -w "$size" -h "$size" "$svg" -o "$work/$size.png"
  small+=("$work/$size.png")
done
icotool -c -o DidareVO3Ziv353.ico "${small[@]}" -r hicolor/256x256/DidareVO3Ziv353.png
icotool -l DidareVO3Ziv353.ico

# The installer's header (NSIS's Modern UI): a 150 x 57 bitmap without transparency, the icon at its right end.
rsvg-convert -w 48 -h 48 "$svg" -o "$work/header-icon.png"
/usr/bin/convert -size 150x57 xc:white "$work/header-icon.png" -gravity east -geometry +6+0 -composite -alpha off \
  -type TrueColor BMP3:installer-header.bmp
/usr/bin/convert installer-header.bmp -format 'installer-header.bmp: %wx%h, %[type]\n' info:
# The welcome and finish pages (installer and uninstaller): a 164 x 314 bitmap, the icon large in its upper part.
rsvg-convert -w 128 -h 128 "$svg" -o "$work/side-icon.png"
/usr/bin/convert -size 164x314 xc:white "$work/side-icon.png" -gravity north -geometry +0+40 -composite -alpha off \
  -type TrueColor BMP3:installer-side.bmp
/usr/bin/convert installer-side.bmp -format 'installer-side.bmp: %wx%h, %[type]\n' info:
