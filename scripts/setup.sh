#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, when any is missing.
set -euo pipefail

packages=(cmake g++ make pkg-config libgtest-dev libbenchmark-dev libpng-dev libfreetype-dev
          zlib1g-dev libdeflate-dev libfontconfig-dev fonts-freefont-ttf libmseed-dev clang libclang-rt-14-dev
          libhowardhinnant-date-dev tzdata nlohmann-json3-dev chromium chromium-sandbox groff-base python3
          libcurl4-openssl-dev)
[ "${HELI_SETUP_EXTRA:-}" ] && packages+=(${HELI_SETUP_EXTRA})

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "need root or sudo to install ${missing[*]}" >&2; exit 1; }
  sudo=sudo
fi
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
