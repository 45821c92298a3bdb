#!/usr/bin/env bash
# Builds the two Debian packages, velocrin and velocrin-relay, from one build
# configured for /usr, and writes them to dist/.
#   tools/package.sh [-DVELOCRIN_RELAY_URL=wss://relay.example.org ...]
# VELOCRIN_BUILD_DIR (default build) and VELOCRIN_DIST_DIR (default dist)
# choose the folders. The prefix changes only where files are installed,
# so an existing build is reused without compiling again.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${VELOCRIN_BUILD_DIR:-build}
dist=${VELOCRIN_DIST_DIR:-dist}

cmake -S . -B "$build" -DCMAKE_INSTALL_PREFIX=/usr "$@"
cmake --build "$build" -j"$(nproc)"
mkdir -p "$dist"
dist=$(cd "$dist" && pwd)
rm -f "$dist"/velocrin_*.deb "$dist"/velocrin-relay_*.deb
(cd "$build" && cpack -G DEB -B "$dist/cpack")
mv "$dist"/cpack/*.deb "$dist"/
rm -rf "$dist/cpack"
ls "$dist"/*.deb
