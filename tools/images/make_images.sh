#!/usr/bin/env bash
# Draws the program's own images into the folder given: the search logo (146) and the about-box logo
# (147) with the name "ソノラク", the program icon (128) and the saving animation (136), all GIF.
# Usage: make_images.sh <convert program> <output folder>
set -euo pipefail
convert=$1
out=$2
mkdir -p "$out"
# The CJK font of fonts-noto-cjk; another installation may have it elsewhere.
noto=/usr/share/fonts/opentype/noto
bold=$noto/NotoSansCJK-Bold.ttc
regular=$noto/NotoSansCJK-Regular.ttc
[ -f "$bold" ] || bold=$(fc-match -f '%{file}' 'Noto Sans CJK JP:bold')
[ -f "$regular" ] || regular=$(fc-match -f '%{file}' 'Noto Sans CJK JP')
ink='#1f3c88'

"$convert" -size 200x60 xc:white -font "$bold" -pointsize 36 -fill "$ink" -gravity center \
  -annotate +0+0 'ソノラク' +dither -colors 32 "$out/search_logo.gif"

"$convert" -size 240x84 xc:white -font "$bold" -pointsize 40 -fill "$ink" -gravity north \
  -annotate +0+4 'ソノラク' -font "$regular" -pointsize 14 -fill '#555555' -gravity south \
  -annotate +0+6 'Sonorak PC Tool' +dither -colors 32 "$out/about_logo.gif"

"$convert" -size 32x32 xc:none -fill "$ink" -draw 'roundrectangle 1,1 30,30 6,6' -font "$bold" \
  -pointsize 22 -fill white -gravity center -annotate +0+0 'ソ' "$out/icon.gif"

# Saving animation: a memory card with a band of dots moving into it.
frames=()
for i in 0 1 2 3 4 5 6 7; do
  f="$out/anim_$i.gif"
  args=(-size 160x40 xc:white -fill '#e0e4ee' -stroke "$ink" -draw 'roundrectangle 118,6 150,34 3,3' -stroke none)
  for d in 0 1 2 3 4; do
    x=$((10 + d * 20))
    colour='#c8d0e0'
    if [ "$d" -eq $((i % 5)) ]; then colour="$ink"; fi
    args+=(-fill "$colour" -draw "circle $x,20 $((x + 5)),20")
  done
  "$convert" "${args[@]}" "$f"
  frames+=("$f")
done
"$convert" -delay 12 -loop 0 -dispose background "${frames[@]}" +dither -colors 16 "$out/saving.gif"
rm -f "${frames[@]}"
