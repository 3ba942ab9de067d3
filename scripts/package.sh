#!/usr/bin/env bash
# Builds the Debian package vexa-screen-recorder_<version>_<arch>.deb in
# build/package (installed into /usr, without the tests and benchmarks) and
# prints its path.
#
#   scripts/package.sh [BUILD-DIR]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
dir=${1:-build/package}

launcher=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
jobs=${VEXA_JOBS:-$(nproc 2>/dev/null || echo 2)}

cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr -DVEXA_SANITIZE=OFF \
  -DVEXA_BUILD_TESTS=OFF -DVEXA_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
cmake --build "$dir" -j "$jobs" >&2
rm -f "$dir"/vexa-screen-recorder_*.deb
(cd "$dir" && cpack -G DEB >&2)
ls "$dir"/vexa-screen-recorder_*.deb
