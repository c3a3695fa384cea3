#!/usr/bin/env bash
# Checks a built package the way an operator meets it: unpacked into a scratch root
# (dpkg -x), its programs run from a folder without a font link.
#   scripts/package_check.sh build-package/helicorder_VERSION_ARCH.deb
# The installed tavserver serves, the installed helicorder draws a picture with its texts,
# the installed helisite builds a site from the installed example configuration (server and
# paths changed), and the manual pages render without a warning.
set -euo pipefail
deb=$(realpath "$1")
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/lib.sh"
scratch=$(mktemp -d)
trap 'tavserver_stop; rm -rf "$scratch"' EXIT
fail() { echo "package check: FAIL: $*" >&2; exit 1; }

root=$scratch/root
dpkg -x "$deb" "$root"
bin=$root/usr/bin
doc=$root/usr/share/doc/helicorder

for p in helicorder helisite tavserver; do
  warnings=$(zcat "$root/usr/share/man/man1/$p.1.gz" | groff -man -ww -z 2>&1)
  [ -z "$warnings" ] || fail "man page $p.1: $warnings"
  "$bin/$p" --version | grep -q "^$p [0-9]" || fail "$p --version"
done
echo "manual pages render without warnings; every program says its version"

run=$scratch/run
mkdir "$run"
cd "$run"
[ ! -e FreeSansBold.ttf ] || fail "a font link in $run"
tavserver_start "$scratch/tavserver.log" "$bin/tavserver" --port 0 --rate 20
port=$(sed -n 's/^listening on .*:\([0-9]*\)$/\1/p' "$scratch/tavserver.log")
[ -n "$port" ] || fail "no port in the server's line: $(cat "$scratch/tavserver.log")"
echo "installed tavserver serves on port $port"

status=0
"$bin/helicorder" sta=SYN chan=BHZ lcode=00 file=pic.png port="$port" timeout=60 \
  >"$scratch/plot.out" 2>"$scratch/plot.err" || status=$?
[ "$status" -eq 0 ] || fail "helicorder exit status $status: $(cat "$scratch/plot.err")"
! grep -qi font "$scratch/plot.err" || fail "helicorder: $(grep -i font "$scratch/plot.err")"
ink=$(python3 "$top/scripts/png_ink.py" pic.png 20)
[ "$ink" -gt 50 ] || fail "the picture has no text above the frame ($ink dark pixels)"
echo "installed helicorder drew pic.png with its texts ($ink dark pixel values in the top rows)"

sed -e "s|^port = .*|port = $port|" -e "s|^site = .*|site = $run/site|" \
    -e "s|^work = .*|work = $run/work|" "$doc/examples/site.conf" >site.conf
status=0
"$bin/helisite" site.conf >"$scratch/site.out" 2>"$scratch/site.err" || status=$?
[ "$status" -eq 0 ] || fail "helisite exit status $status: $(cat "$scratch/site.err")"
channels=$(grep -c '^channel ' site.conf)
for f in index.html index.json; do
  [ -s "site/$f" ] || fail "helisite wrote no $f"
done
pictures=$(ls site/img/*-thumb.png | wc -l)
[ "$pictures" -eq "$channels" ] || fail "$pictures thumbnails for $channels channels"
grep -q "\"version\": \"$("$bin/helisite" --version | cut -d' ' -f2)\"" site/index.json ||
  fail "index.json does not name the version"
echo "installed helisite built a site of $channels channels from the example configuration"
