#!/usr/bin/env bash
# Draws the main window's pictures and the application icon with ImageMagick.
# The results are committed; run this only to change them.
set -euo pipefail
cd "$(dirname "$0")/../resources"

font_bold=DejaVu-Sans-Bold
font_regular=DejaVu-Sans

# Background: 561 x 441, light blue gradient, emblem and title words in the top right corner.
convert -size 561x441 gradient:'#f2f8ff'-'#a9cdee' \
    -fill '#2f6fb0' -stroke '#1d4f86' -strokewidth 2 -draw 'circle 392,48 392,18' \
    -fill white -stroke none -font "$font_bold" -pointsize 34 -gravity northwest \
    -annotate +380+27 'K' \
    -fill '#1d4f86' -font "$font_bold" -pointsize 26 -annotate +432+14 'Korvex' \
    -fill '#2f6fb0' -font "$font_regular" -pointsize 20 -annotate +432+50 'Зарфель' \
    -fill none -stroke '#7fb0de' -strokewidth 1 -draw 'line 432,80 548,80' \
    -quality 90 background.jpg

# Box frame: 169 x 97, a rounded frame with a pale fill behind the "help the project" labels.
convert -size 169x97 xc:none \
    -fill '#fffbf0c0' -stroke '#2f6fb0' -strokewidth 2 -draw 'roundrectangle 1,1 167,95 10,10' \
    -stroke '#7fb0de' -strokewidth 1 -draw 'roundrectangle 5,5 163,91 7,7' \
    -depth 8 PNG32:box-frame.png

# Application icon: a blue disc with a white K, at 16, 32 and 48 pixels.
for size in 16 32 48; do
    convert -size 192x192 xc:none \
        -fill '#2f6fb0' -stroke '#1d4f86' -strokewidth 8 -draw 'circle 96,96 96,6' \
        -fill white -stroke none -font "$font_bold" -pointsize 130 -gravity center -annotate +4+2 'K' \
        -resize "${size}x${size}" -depth 8 "PNG32:icon-${size}.png"
done
# The same at 256 pixels for the desktop's large icons, drawn on a larger canvas to stay sharp.
convert -size 512x512 xc:none \
    -fill '#2f6fb0' -stroke '#1d4f86' -strokewidth 21 -draw 'circle 256,256 256,16' \
    -fill white -stroke none -font "$font_bold" -pointsize 347 -gravity center -annotate +11+5 'K' \
    -resize 256x256 -depth 8 PNG32:icon-256.png
