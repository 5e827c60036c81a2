#!/bin/sh
# Redraws the program's icon and logo with ImageMagick. The results are
# committed; run this only to change the artwork.
set -eu
cd "$(dirname "$0")"

# Logo: the maker's word mark beside a stylised level meter, on a palette
# bitmap whose background is one colour with none of the logo touching the
# bottom-left corner: the program loads it with LR_LOADTRANSPARENT, which
# turns the colour of that first pixel into the dialog's face colour. The
# edges are smoothed against the usual face colour.
convert -size 190x58 xc:'#f0f0f0' \
  -fill '#1c2b45' -draw 'rectangle 2,2 7,55' \
  -fill '#1c2b45' -draw 'rectangle 16,34 21,48' -draw 'rectangle 25,24 30,48' \
  -fill '#d9342b' -draw 'rectangle 34,12 39,48' \
  -fill '#1c2b45' -draw 'rectangle 43,28 48,48' \
  -font DejaVu-Sans-Bold -pointsize 26 -fill '#1c2b45' -annotate +58+34 'KORU' \
  -font DejaVu-Sans -pointsize 11 -fill '#d9342b' -annotate +59+50 'T SERIES AUDIO' \
  +dither -colors 64 -type Palette -compress None BMP3:logo.bmp

# Icon: the same meter on a rounded tile, at the sizes Windows asks for.
for s in 16 32 48; do
  r=$((s / 6)); b=$((s / 8)); w=$((s / 8 > 1 ? s / 8 : 1)); g=$((s / 16 > 1 ? s / 16 : 1))
  x1=$((b + g)); x2=$((x1 + w + g)); x3=$((x2 + w + g)); x4=$((x3 + w + g))
  bottom=$((s - b - g))
  convert -size ${s}x${s} xc:none \
    -fill '#1c2b45' -draw "roundrectangle 0,0 $((s - 1)),$((s - 1)) $r,$r" \
    -fill white -draw "rectangle $x1,$((s * 5 / 8)) $((x1 + w - 1)),$bottom" \
    -fill white -draw "rectangle $x2,$((s * 3 / 8)) $((x2 + w - 1)),$bottom" \
    -fill '#ff5a4e' -draw "rectangle $x3,$((s * 3 / 16)) $((x3 + w - 1)),$bottom" \
    -fill white -draw "rectangle $x4,$((s / 2)) $((x4 + w - 1)),$bottom" \
    "icon-$s.png"
done
convert icon-16.png icon-32.png icon-48.png krtpanel.ico
rm -f icon-16.png icon-32.png icon-48.png
