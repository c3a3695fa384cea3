#!/bin/bash
# Two benchmarks of whole plotter processes against our data server on loopback.
#
#   bench/warm_runs.sh single [RATES] [REPEATS]
#
# times one channel's cold and warm runs against libpng's encode of the same picture, at
# several rates (bench/single_runs.sh says how).
#
# Warm runs at scale: fills the caches of N stations from our data server (a whole day at
# RATE samples per second each), then runs ROUNDS rounds in which every station's plotter
# runs once, JOBS at a time, as a scheduler would start them every minute.  Reports the
# channel-runs a minute, in all and per core, and the bytes a warm run writes to its cache.
#
#   bench/warm_runs.sh [N] [ROUNDS]        (defaults 100 and 5)
#
# BUILD (default build), DIR (the caches, pictures and the server's log, on disk; default
# BUILD/warm_runs), PORT (default 40104), RATE (default 100), JOBS (default 4 a core: a run
# waits on the server part of its time) and FLUSH (the server's longest wait before it sends
# a part packet of the real-time end, ms; default 100) change the set-up.  WORDS adds words to
# every run, as one case of its own: WORDS="hours=48 width=2000 height=1200" fills and draws
# two days in the larger picture (give it a DIR of its own: a cache keeps its longest window).
set -eu
. "$(dirname "$0")/../scripts/lib.sh"

if [ "${1:-}" = single ]; then
    exec "$(dirname "$0")/single_runs.sh" "${@:2}"
fi

N=${1:-100}
ROUNDS=${2:-5}
BUILD=${BUILD:-build}
DIR=${DIR:-$BUILD/warm_runs}
PORT=${PORT:-40104}
RATE=${RATE:-100}
CORES=$(nproc)
JOBS=${JOBS:-$((CORES * 4))}
FLUSH=${FLUSH:-100}
HELI=$(realpath "$BUILD/helicorder")
SERVER=$(realpath "$BUILD/tavserver")
FONT=/usr/share/fonts/truetype/freefont/FreeSansBold.ttf

mkdir -p "$DIR"
cd "$DIR"
[ -e FreeSansBold.ttf ] || ln -s "$FONT" FreeSansBold.ttf

trap tavserver_stop EXIT
trap 'exit 1' INT TERM
tavserver_start tavserver.log "$SERVER" --port "$PORT" --rate "$RATE" --flush "$FLUSH" \
    --max-clients 512 --max-per-address 512 --max-pending-per-address 512

stations() { seq -f 'S%03g' 1 "$N"; }
run_all() {
    stations | xargs -P "$JOBS" -I{} "$HELI" sta={} chan=BHZ lcode=00 file={}.png \
        thumbnail={}-thumb.png cache={}.cache port="$PORT" ${WORDS:-} >/dev/null 2>&1 || true
}
now() { date +%s.%N; }

echo "filling $N caches of a day at $RATE sps ..."
t0=$(now)
run_all
t1=$(now)
echo "filled in $(echo "$t1 - $t0" | bc) s; caches: $(du -sh . | cut -f1)"

bytes_before=$(cat ./*.cache | wc -c)
t0=$(now)
i=0
while [ "$i" -lt "$ROUNDS" ]; do
    run_all
    i=$((i + 1))
done
t1=$(now)
bytes_after=$(cat ./*.cache | wc -c)
awk -v n="$N" -v r="$ROUNDS" -v s="$(echo "$t1 - $t0" | bc)" -v c="$CORES" -v j="$JOBS" \
    -v grown="$((bytes_after - bytes_before))" 'BEGIN {
    runs = n * r
    printf "%d warm channel-runs in %.2f s (%d at a time on %d cores): %.0f a minute, %.0f a minute per core\n",
           runs, s, j, c, runs / s * 60, runs / s * 60 / c
    printf "cache growth per warm run: %.1f KB\n", grown / runs / 1024
}'
