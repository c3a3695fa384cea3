#!/usr/bin/env bash
# Draws the pictures of docs/ that show the display words (filter, detrend, colours, gaps,
# time zone, events, label), each from a real run against tavserver's synthetic data.  The
# day is fetched once into a cache; every picture starts from a copy of it.  The detrend
# and gap pictures edit their copy first (scripts/cache_edit.py): a slow drift added, or
# spans cut out.
#   HELI_DEMO_PORT  the port the server listens on (default 39136)
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
. scripts/lib.sh
build=${HELI_BUILD_DIR:-build}
port=${HELI_DEMO_PORT:-39136}
pictures_start "$port"

heli() {
  "$top/$build/helicorder" server=127.0.0.1 port="$port" sta=DEMO chan=BHZ lcode=00 "$@"
}
# picture NAME [CACHE] WORDS...: a run from a copy of the day's cache into docs/NAME.png.
picture() {
  local name=$1 from=$2
  shift 2
  cp "$from" "$name.cache"
  heli file="$name.png" cache="$name.cache" "$@"
  cp "$name.png" "$top/docs/$name.png"
  echo "docs/$name.png: $*"
}

heli file=day.png cache=day.cache
now=$(date +%s)

# The synthetic source's five quakes, at the same second of every day, as an FDSN event
# text file; M2.6 stays below minmag=3.
{
  echo "#EventID|Time|Latitude|Longitude|Depth/km|Author|Catalog|Contributor|ContributorID|MagType|Magnitude|MagAuthor|EventLocationName"
  for day in $(( now / 86400 - 1 )) $(( now / 86400 )); do
    n=0
    for ev in "8220 3.1 NEAR DEMO STATION" "27750 3.9 DEMO VALLEY REGION" \
              "39900 2.6 LOCAL MICRO-EVENT" "56000 5.2 OFFSHORE DEMO ISLANDS" \
              "75060 3.6 DEMO RANGE"; do
      read -r sec mag region <<<"$ev"
      n=$((n + 1))
      t=$(date -u -d "@$(( day * 86400 + sec ))" +%Y-%m-%dT%H:%M:%S)
      echo "demo$day$n|$t|35.0|-106.5|10|DEMO|DEMO|DEMO|$n|ml|$mag|DEMO|$region"
    done
  done
} >events.txt

picture filter day.cache filter=bp:1:5
cp day.cache drift.cache
"$top/scripts/cache_edit.py" drift.cache drift 4000 5
picture detrend-off drift.cache
picture detrend drift.cache detrend=on
cp day.cache cut.cache
"$top/scripts/cache_edit.py" cut.cache cut $(( now - 10 * 3600 )) $(( now - 10 * 3600 + 2400 ))
"$top/scripts/cache_edit.py" cut.cache cut $(( now - 5 * 3600 - 900 )) $(( now - 3 * 3600 ))
picture gaps cut.cache gaps=shade
picture colors day.cache colors=000000,1F3FBF,1F7F1F,8F4F00
picture tz day.cache tz=Europe/Zurich
picture events day.cache events=events.txt minmag=3
picture label day.cache label=on filter=auto
