#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests, the fuzz targets
# and the benchmarks need. Idempotent and quiet: only missing packages are
# fetched, and apt's index is refreshed only when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git python3
  clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libboost-dev libboost-thread-dev libboost-system-dev libboost-date-time-dev
  libboost-regex-dev
  libpugixml-dev zlib1g-dev libminizip-dev libssl-dev libcurl4-openssl-dev
  libsqlite3-dev liblua5.1-0-dev libsystemd-dev libpam0g-dev duktape-dev
  libspdlog-dev ca-certificates curl openssl dbus-daemon systemd binutils procps
  libudev-dev libnl-genl-3-dev libkmod-dev iproute2
  qt6-base-dev qt6-declarative-dev qt6-qpa-plugins xvfb xauth zip unzip
  qt6-webengine-dev libxcb-ewmh-dev libxcb-xtest0-dev trayer xdotool strace
)

# One dpkg query for all packages: nothing is asked of apt when every one
# is installed.
installed=$(dpkg-query -W -f='${Package} ${Status}\n' "${PACKAGES[@]}" 2>/dev/null \
  | awk '$NF == "installed" && $(NF-1) == "ok" { sub(/:.*/, "", $1); print $1 }' || true)
missing=()
for p in "${PACKAGES[@]}"; do
  if ! grep -qxF "$p" <<<"$installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
