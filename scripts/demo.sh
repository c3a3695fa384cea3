#!/usr/bin/env bash
# The main job: installs what is missing, builds, starts our data server on loopback with its
# synthetic data, draws a helicorder of a demo stream with a cache and a thumbnail, and stops
# the server.  Run it again to see the second run fetch only the samples that are new.
# Then builds a small web site of four channels from the same server with helisite.
#   HELI_DEMO_DIR   where the pictures and the cache go (default: out/ in the project)
#   HELI_DEMO_PORT  the port the server listens on (default 39136)
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
. scripts/lib.sh
scripts/setup.sh

build=${HELI_BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target helicorder tavserver helisite >/dev/null

out=${HELI_DEMO_DIR:-$top/out}
port=${HELI_DEMO_PORT:-39136}
mkdir -p "$out"
# The plotter reads its font from the directory it runs in.
ln -sf /usr/share/fonts/truetype/freefont/FreeSansBold.ttf "$out/FreeSansBold.ttf"

log="$out/tavserver.log"
trap tavserver_stop EXIT
tavserver_start "$log" "$top/$build/tavserver" --address 127.0.0.1 --port "$port"
echo "tavserver: $(grep '^listening on' "$log")"

cache="$out/demo.cache"
before=$(stat -c %s "$cache" 2>/dev/null || echo 0)
cd "$out"
# -v prints the request as the server expanded it (its start is the end of the cache) on the
# standard error stream, and every packet header on the standard output, kept in a file.
start=$(date +%s%N)
"$top/$build/helicorder" server=127.0.0.1 port="$port" sta=DEMO chan=BHZ lcode=00 \
  file=helicorder.png thumbnail=helicorder-thumb.png cache=demo.cache -v >packets.log
end=$(date +%s%N)
after=$(stat -c %s "$cache")
echo
echo "helicorder took $(( (end - start) / 1000000 )) ms; cache $cache: $before -> $after bytes"
if [ "$before" -gt 0 ]; then
  echo "(this run asked only for the samples after the cached ones)"
else
  echo "(first run: the whole day was fetched; run again to fetch only what is new)"
fi
echo "pictures: $out/helicorder.png and $out/helicorder-thumb.png"

# A web site of four channels from the same server, one helisite cycle (run the demo again
# and the caches make it quick).
site="$out/site"
cat >"$out/site.conf" <<EOF
server = 127.0.0.1
port = $port
site = $site
helicorder = $top/$build/helicorder
name = "Demo network"
parallel = 4
timeout = 120
channel sta=DEMO chan=BHZ lcode=00 title="Demo, vertical"
channel sta=DEMO chan=BHN lcode=00 title="Demo, north"
channel sta=DEMO chan=BHE lcode=00 title="Demo, east"
channel sta=SYN chan=BHZ lcode=00 title="Synthetic station"
EOF
start=$(date +%s%N)
status=0
"$top/$build/helisite" "$out/site.conf" || status=$?
end=$(date +%s%N)
echo
echo "helisite drew 4 channels in $(( (end - start) / 1000000 )) ms (exit status $status)"
echo "site: $site/index.html"
