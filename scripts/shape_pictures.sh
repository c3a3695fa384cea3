#!/usr/bin/env bash
# Draws the pictures of docs/ that show the shape words: six hours in lines of 15 minutes,
# and two days of hour lines, each from a real run against tavserver's synthetic data.
#   HELI_DEMO_PORT  the port the server listens on (default 39236)
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
. scripts/lib.sh
build=${HELI_BUILD_DIR:-build}
port=${HELI_DEMO_PORT:-39236}
pictures_start "$port"

# picture NAME WORDS...: a run into docs/NAME.png, its thumbnail beside it.
picture() {
  local name=$1
  shift
  "$top/$build/helicorder" server=127.0.0.1 port="$port" sta=DEMO chan=BHZ lcode=00 \
    file="$name.png" thumbnail="$name-thumb.png" cache="$name.cache" "$@"
  cp "$name.png" "$top/docs/$name.png"
  echo "docs/$name.png: $*"
}

picture shape-15min-6h hours=6 minutes=15 width=1000 height=700 \
  title="DEMO BHZ 00 - six hours in lines of 15 minutes"
picture shape-48h hours=48 width=1400 height=1100 colors=000000,1F3FBF
