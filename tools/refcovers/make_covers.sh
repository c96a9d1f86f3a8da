#!/usr/bin/env bash
# Draws the cover images of the reference music-recognition service's catalogue into the folder
# given (JPEG and GIF, as the service sends them). long.jpg is drawn with noise at high quality so
# that it is larger than the 102,400-byte cover buffer of the program.
# Usage: make_covers.sh <convert program> <output folder>
set -euo pipefail
convert=$1
out=$2
mkdir -p "$out"

"$convert" -size 300x300 gradient:'#f4c27a-#1f3c88' -fill white -draw 'circle 150,170 150,110' \
  -fill '#1f3c88' -draw 'rectangle 0,230 300,300' -quality 85 "$out/single.jpg"

"$convert" -size 200x200 xc:'#dfe9f3' -fill '#2a6f97' -draw 'rectangle 0,120 200,200' \
  -fill white -draw 'ellipse 100,120 80,14 0,360' +dither -colors 16 "$out/three-a.gif"

"$convert" -size 240x240 gradient:'#203040-#a0c0e0' -fill '#ffffff' -draw 'polygon 20,200 120,60 220,200' \
  -quality 80 "$out/three-b.jpg"

"$convert" -seed 7 -size 640x640 xc:gray +noise Random -fill '#1f3c88' -draw 'rectangle 0,520 640,640' \
  -quality 97 "$out/long.jpg"

"$convert" -size 160x160 xc:'#402020' -fill '#e0a040' -draw 'circle 80,80 80,30' +dither -colors 8 \
  "$out/unknown-genre.gif"
