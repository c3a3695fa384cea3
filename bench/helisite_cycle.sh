#!/usr/bin/env bash
# A warm helisite cycle of 100 channels against our data server, beside its reference: the
# same 100 plotter runs one after another, as 100 cron lines would run them.
#   bench/helisite_cycle.sh [BUILD_DIR]      (default build/)
#   HELI_BENCH_PORT   the server's port (default 39140)
#   HELI_BENCH_REPS   timed repetitions of each (default 3; the best and the median are shown)
#   HELI_BENCH_PARALLEL  the parallel runs of the fast cycle (default 6)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
build=$(cd "${1:-build}" && pwd)
port=${HELI_BENCH_PORT:-39140}
reps=${HELI_BENCH_REPS:-3}
par=${HELI_BENCH_PARALLEL:-6}
n=100
dir=$(mktemp -d /tmp/helisite_bench.XXXXXX)
trap 'tavserver_stop; rm -rf "$dir"' EXIT
tavserver_start "$dir/tavserver.log" "$build/tavserver" --port "$port"

config() {   # config PARALLEL
  printf 'port = %s\nsite = %s/www\nwork = %s/work\nhelicorder = %s/helicorder\nparallel = %s\nkeep = 0\n' \
    "$port" "$dir" "$dir" "$build" "$1"
  for i in $(seq -w 1 $n); do echo "channel sta=S$i chan=BHZ lcode=00"; done
}
config 1 >"$dir/p1.conf"
config "$par" >"$dir/pN.conf"

ms() { echo $(( ($(date +%s%N) - $1) / 1000000 )); }
stats() { sort -n | awk '{a[NR]=$1} END {printf "best %d ms, median %d ms", a[1], a[int((NR+1)/2)]}'; }

t=$(date +%s%N); "$build/helisite" "$dir/pN.conf"; echo "cold cycle (whole days fetched), parallel $par: $(ms "$t") ms"

work="$dir/work"
sequential() {
  (cd "$work" && for i in $(seq -w 1 $n); do
    "$build/helicorder" sta=S$i chan=BHZ lcode=00 file="$dir/ref.png" thumbnail="$dir/ref-thumb.png" \
      cache="S$i.BHZ.00.cache" server=127.0.0.1 port="$port" ratio=auto >/dev/null
  done)
}
for what in reference p1 pN; do
  for _ in $(seq 1 "$reps"); do
    t=$(date +%s%N)
    case $what in
      reference) sequential ;;
      p1) "$build/helisite" "$dir/p1.conf" ;;
      pN) "$build/helisite" "$dir/pN.conf" ;;
    esac
    ms "$t"
  done >"$dir/$what.times"
done
echo "warm, $n channels: 100 plotter runs one after another: $(stats <"$dir/reference.times")"
echo "warm, $n channels: helisite cycle, parallel 1:       $(stats <"$dir/p1.times")"
echo "warm, $n channels: helisite cycle, parallel $par:       $(stats <"$dir/pN.times")"
