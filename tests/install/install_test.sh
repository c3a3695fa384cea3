#!/usr/bin/env bash
# `cmake --install` into a scratch root: the three programs, their manual pages (rendered
# without a warning), the units naming installed paths, the example and the documentation
# (its links and pictures resolving), and nothing else (no test, benchmark or fuzz target);
# every option and word the programs' usage texts list has its entry in the manual pages.
#   install_test.sh BUILD_DIR
set -euo pipefail
build=$1
if ! command -v groff >/dev/null; then
  echo "skipped: groff is not installed (Debian package groff-base; scripts/setup.sh installs it)"
  exit 77
fi
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

DESTDIR=$root cmake --install "$build" --prefix /usr >/dev/null

for f in usr/bin/helicorder usr/bin/helisite usr/bin/tavserver \
         usr/share/man/man1/helicorder.1.gz usr/share/man/man1/helisite.1.gz \
         usr/share/man/man1/tavserver.1.gz \
         usr/lib/systemd/system/helisite.service usr/lib/systemd/system/helisite.timer \
         usr/lib/systemd/system/helisite-every.service \
         usr/share/doc/helicorder/README.md usr/share/doc/helicorder/examples/site.conf; do
  [ -f "$root/$f" ] || fail "$f not installed"
done
[ "$(ls "$root/usr/bin" | wc -l)" -eq 3 ] || fail "usr/bin holds more than the programs: $(ls "$root/usr/bin")"
stray=$(cd "$root" && find . -type f | grep -Ev '^\./usr/(bin|share/man/man1|lib/systemd/system|share/doc/helicorder)/' || true)
[ -z "$stray" ] || fail "installed outside the expected folders: $stray"

for p in helicorder helisite tavserver; do
  warnings=$(zcat "$root/usr/share/man/man1/$p.1.gz" | groff -man -ww -z 2>&1)
  [ -z "$warnings" ] || fail "$p.1: $warnings"
  zcat "$root/usr/share/man/man1/$p.1.gz" | grep -q '@[A-Z_]*@' && fail "$p.1: a path left unfilled"
  [ "$("$root/usr/bin/$p" --version)" = "$p $("$build/$p" --version | cut -d' ' -f2)" ] ||
    fail "$p --version"
done

# Every option and word the programs' own usage texts list has its entry in the manual.
page() { zcat "$root/usr/share/man/man1/$1.1.gz" | sed 's/\\-/-/g'; }
text=$(page tavserver)
for o in $("$build/tavserver" --help | sed -n 's/^ *\(--[a-z-]*\).*/\1/p'); do
  grep -q -- "^\.[A-Z]* *$o" <<<"$text" || fail "tavserver.1 lacks $o"
done
text=$(page helicorder)
for w in $("$build/helicorder" 2>/dev/null | sed -n 's/^\([a-z]*=\).*/\1/p'); do
  grep -q -- "$w" <<<"$text" || fail "helicorder.1 lacks $w"
done
text=$(page helisite)
for o in $("$build/helisite" --help 2>&1 | sed -n 's/^ *\(--[a-z-]*\).*/\1/p'); do
  grep -q -- "^\.[A-Z]* *$o" <<<"$text" || fail "helisite.1 lacks $o"
done

for unit in helisite.service helisite-every.service; do
  exec=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$root/usr/lib/systemd/system/$unit")
  [ "$exec" = /usr/bin/helisite ] || fail "$unit runs $exec"
  grep -q ' /etc/helisite/site.conf$' "$root/usr/lib/systemd/system/$unit" || fail "$unit configuration path"
done
# The installed README and docs read whole: their links and pictures are installed too.
if command -v python3 >/dev/null; then
  python3 "$(dirname "$0")/../../scripts/doc_links.py" "$root/usr/share/doc/helicorder" ||
    fail "a link of the installed documentation does not resolve"
fi
# The example configuration is one helisite takes.
"$root/usr/bin/helisite" --check "$root/usr/share/doc/helicorder/examples/site.conf" >/dev/null ||
  fail "the example configuration is refused"
echo "install tree good"
