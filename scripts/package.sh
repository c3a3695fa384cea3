#!/usr/bin/env bash
# Builds the Debian package helicorder_VERSION_ARCH.deb in build-package/ (or
# $HELI_PACKAGE_DIR) with Debian's hardening flags, then checks it with lintian.
# HELI_JOBS=N bounds the build jobs (default: every processor).
set -euo pipefail
cd "$(dirname "$0")/.."
HELI_SETUP_EXTRA="dpkg-dev lintian ${HELI_SETUP_EXTRA:-}" scripts/setup.sh

build=${HELI_PACKAGE_DIR:-build-package}
eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
# CMake reads CFLAGS, CXXFLAGS and LDFLAGS, not CPPFLAGS (which carries _FORTIFY_SOURCE).
export CFLAGS="$CFLAGS $CPPFLAGS" CXXFLAGS="$CXXFLAGS $CPPFLAGS" LDFLAGS
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
# Debian keeps units in /lib/systemd/system (before the move of /lib into /usr).
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHELI_TESTS=OFF -DHELI_BENCH=OFF \
      -DHELI_FUZZ=OFF -DHELI_UNIT_DIR=/lib/systemd/system "${launcher[@]}" >/dev/null
cmake --build "$build" -j "${HELI_JOBS:-$(nproc)}" --target helicorder helisite tavserver
rm -f "$build"/helicorder_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/helicorder_*.deb)
echo "package: $deb"
dpkg-deb --field "$deb" Package Version Architecture Depends
if [ "${HELI_LINTIAN:-1}" = 1 ]; then
  # Errors fail the build; warnings are shown (the README says which are expected: none).
  lintian --fail-on error "$deb" || {
    echo "lintian found errors in $deb" >&2
    exit 1
  }
fi
