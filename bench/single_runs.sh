#!/bin/bash
# One channel's runs as whole processes against our data server on loopback:
#
#   bench/single_runs.sh [RATES] [REPEATS]     (defaults "1 100 500" and 7, "" for none; also
#                                               bench/warm_runs.sh single ...)
#
# At each rate of RATES (samples per second): a cold run (no cache), then REPEATS warm runs,
# each with the cache one minute behind the server (its newest minute cut off) and the band,
# picture and index files of a run made before that minute, as a scheduler's run finds them
# a minute after the last (the cache copied back with its modification time, which its index
# was made for).  Prints the medians (and ranges) of the cold and warm runs, the median of libpng's
# level-9 encode of the same picture (bench_png_reference) in the same run, their ratio, the
# bytes a warm run writes, the processor time of the warm runs (user and system, all
# threads), the page faults of a warm run (perf stat, when perf is installed), and the load
# of the machine.
#
# BUILD (default build), DIR (default BUILD/single_runs), PORT (default 40204; one more per
# rate), FLUSH (the server's --flush, default 100), WORDS (more words for every run of both
# binaries, e.g. WORDS="ratio=auto label=on", as helisite passes them).  BEFORE=PATH names
# another helicorder (the build before a change), timed in turn with ours, run for run.  SDS=ROOT also times
# REPEATS warm runs against `tavserver --sds ROOT` serving the stream SDS_STREAM
# (STA.CHAN.LOC, default SDS1.BHZ.00) of that tree, which something keeps current.
set -eu
. "$(dirname "$0")/../scripts/lib.sh"

RATES=${1-1 100 500}
REPEATS=${2:-7}
BUILD=${BUILD:-build}
DIR=${DIR:-$BUILD/single_runs}
PORT=${PORT:-40204}
FLUSH=${FLUSH:-100}
read -r -a WORDS <<<"${WORDS:-}"
HELI=$(realpath "$BUILD/helicorder")
SERVER=$(realpath "$BUILD/tavserver")
REFERENCE=$(realpath "$BUILD/bench_png_reference")
BEFORE=${BEFORE:+$(realpath "$BEFORE")}
FONT=/usr/share/fonts/truetype/freefont/FreeSansBold.ttf
CLOSED_PORT=9   # nothing listens: a run drawing from its cache alone

mkdir -p "$DIR"
cd "$DIR"
[ -e FreeSansBold.ttf ] || ln -s "$FONT" FreeSansBold.ttf

trap tavserver_stop EXIT
trap 'exit 1' INT TERM

ms_since() { echo "$(( (${EPOCHREALTIME/./} - $1) / 1000 ))"; }
now_us() { echo "${EPOCHREALTIME/./}"; }
median() { sort -n | awk '{ v[NR] = $1 } END { printf "%s (%s-%s)", v[int((NR + 1) / 2)], v[1], v[NR] }'; }
load() { cut -d' ' -f1-3 /proc/loadavg; }
size() { stat -c %s "$1" 2>/dev/null || echo 0; }

# Cuts the records of the last SECONDS off a cache (records are appended in time order).
cut_newest() {
    python3 - "$1" "$2" <<'PY'
import os, struct, sys
path, seconds = sys.argv[1], float(sys.argv[2])
head = struct.Struct("=8s5s5s2sfdi4s")
starts, at, end = [], 0, 0.0
with open(path, "rb") as f:
    size = os.fstat(f.fileno()).st_size
    while at + head.size <= size:
        f.seek(at)
        h = head.unpack(f.read(head.size))
        starts.append((at, h[5]))
        end = max(end, h[5] + h[6] * h[4])
        at += head.size + 4 * h[6]
cut = next((a for a, t in starts if t >= end - seconds), size)
os.truncate(path, cut)
PY
}

# run NAME BINARY STA PORT [WORDS...]: one run; prints its wall time in ms and appends the
# processor time it took (user and system, ms) to NAME.cpu.
run() {
    local name=$1 bin=$2 sta=$3 port=$4
    shift 4
    local t0 TIMEFORMAT='%3U %3S' times
    t0=$(now_us)
    times=$( { time "$bin" sta="$sta" chan=BHZ lcode=00 file="$name.png" \
        thumbnail="$name-thumb.png" cache="$name.cache" port="$port" ${WORDS[@]+"${WORDS[@]}"} "$@" \
        >/dev/null 2>&1; } 2>&1 ) || true
    ms_since "$t0"
    echo "$times" | awk '{ printf "%d\n", ($1 + $2) * 1000 }' >> "$name.cpu"
}

# restore LABEL: the cache and the files beside it as the snapshot holds them.
restore() {
    local side
    cp -p "$1.snap" "$1.cache"
    for side in bands pixels index; do
        if [ -e "$1.snap.$side" ]; then cp "$1.snap.$side" "$1.cache.$side"; else rm -f "$1.cache.$side"; fi
    done
    sync "$1.cache"
}

# bench_binary LABEL BINARY STA PORT: the cold run, the warm runs; sets cold, warm, written.
bench_binary() {
    local label=$1 bin=$2 sta=$3 port=$4 i
    rm -f "$label".cache* "$label".snap* "$label".png "$label"-thumb.png
    cold=$(run "$label" "$bin" "$sta" "$port")
    cut_newest "$label.cache" 60
    cp -p "$label.cache" "$label.snap"
    run "$label" "$bin" "$sta" "$CLOSED_PORT" timeout=2 >/dev/null
    for side in bands pixels index; do
        [ -e "$label.cache.$side" ] && cp "$label.cache.$side" "$label.snap.$side"
    done
    warm=""
    rm -f "$label.cpu"
    for i in $(seq 1 "$REPEATS"); do
        restore "$label"
        warm="$warm $(run "$label" "$bin" "$sta" "$port")"
    done
    written=$(( $(size "$label.cache") - $(size "$label.snap") + $(size "$label.cache.bands") +
                $(size "$label.png") + $(size "$label-thumb.png") +
                $(size "$label.cache.index") - $(size "$label.snap.index") ))
    echo "  $label: cold $cold ms; warm $(echo "$warm" | tr ' ' '\n' | grep . | median) ms," \
         "processor time $(median < "$label.cpu") ms;" \
         "a warm run writes $written bytes (cache $(( $(size "$label.cache") - $(size "$label.snap") )), band file $(size "$label.cache.bands"), pictures $(( $(size "$label.png") + $(size "$label-thumb.png") )), index $(( $(size "$label.cache.index") - $(size "$label.snap.index") )) appended (and its head); picture file $(size "$label.cache.pixels"), its changed rows rewritten in place, not counted)"
    if command -v perf >/dev/null; then
        restore "$label"
        perf stat -x, -e task-clock,page-faults -o "$label.perf" "$bin" sta="$sta" chan=BHZ \
            lcode=00 file="$label.png" thumbnail="$label-thumb.png" cache="$label.cache" \
            port="$port" ${WORDS[@]+"${WORDS[@]}"} >/dev/null 2>&1 || true
        awk -F, '$3 == "task-clock" { t = $1 } $3 == "page-faults" { f = $1 }
                 END { printf "  %s: one more warm run under perf stat: task-clock %.1f ms, %d page faults\n", label, t, f }' \
            label="$label" "$label.perf"
    fi
    warm_median=$(echo "$warm" | tr ' ' '\n' | grep . | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
}

declare -A warm_at
n=0
for rate in $RATES; do
    port=$((PORT + n))
    n=$((n + 1))
    echo "rate $rate sps (load $(load)):"
    tavserver_start "tavserver-$rate.log" "$SERVER" --port "$port" --rate "$rate" \
        --flush "$FLUSH"
    if [ -n "$BEFORE" ]; then
        bench_binary before "$BEFORE" "R$rate" "$port"
        before_median=$warm_median
    fi
    bench_binary after "$HELI" "R$rate" "$port"
    warm_at[$rate]=$warm_median
    read -r _ encode bytes < <("$REFERENCE" after.png)
    awk -v w="$warm_median" -v e="$encode" -v b="$bytes" -v s="$(size after.png)" 'BEGIN {
        printf "  libpng level-9 encode of that picture: %.1f ms, %d bytes (ours %d); warm run / encode: %.2f\n",
               e, b, s, w / e }'
    if [ -n "$BEFORE" ]; then
        awk -v w="$before_median" -v e="$encode" 'BEGIN { printf "  before: warm run / encode %.2f\n", w / e }'
    fi
    tavserver_stop
    tavserver_pid=
    echo "  (load after $(load))"
done
if [ -n "${warm_at[1]:-}" ] && [ -n "${warm_at[500]:-}" ]; then
    awk -v a="${warm_at[500]}" -v b="${warm_at[1]}" 'BEGIN { printf "warm at 500 sps / warm at 1 sps: %.2f\n", a / b }'
fi

if [ -n "${SDS:-}" ]; then
    stream=${SDS_STREAM:-SDS1.BHZ.00}
    IFS=. read -r sta chan loc <<<"$stream"
    port=$((PORT + n))
    echo "SDS archive $SDS, $stream (load $(load)):"
    tavserver_start tavserver-sds.log "$SERVER" --port "$port" --sds "$(realpath "$SDS")"
    rm -f sds.cache*
    "$HELI" sta="$sta" chan="$chan" lcode="$loc" file=sds.png cache=sds.cache port="$port" \
        >/dev/null 2>&1 || true
    times=""
    for i in $(seq 1 "$REPEATS"); do
        t0=$(now_us)
        "$HELI" sta="$sta" chan="$chan" lcode="$loc" file=sds.png cache=sds.cache \
            port="$port" >/dev/null 2>&1 || true
        times="$times $(ms_since "$t0")"
        sleep 1
    done
    echo "  warm run against the current archive: $(echo "$times" | tr ' ' '\n' | grep . | median) ms"
    tavserver_stop
fi
