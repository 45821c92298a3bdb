#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test layer.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh

jobs=$(nproc)
export VELOCRIN_BUILD_DIR="$PWD/build"

echo "== build"
cmake -S . -B build -DVELOCRIN_WERROR=ON
cmake --build build -j"$jobs"

echo "== native tests"
ctest --test-dir build --output-on-failure -j"$jobs"

echo "== native tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -DVELOCRIN_NATIVE_ONLY=ON -DVELOCRIN_SANITIZE=ON -DVELOCRIN_WERROR=ON
cmake --build build-asan -j"$jobs"
ctest --test-dir build-asan --output-on-failure -j"$jobs"

echo "== fuzz targets, 30 s each, all at once"
fuzz/run.sh 30

echo "== type check and import layers"
npm run --silent typecheck
node tools/check-imports.mjs

echo "== client and relay tests"
node tools/run-tests.mjs tests/client tests/relay

echo "== the relay's protocol tests against three nodes on Redis"
VELOCRIN_RELAY_CLUSTER=3 node tools/run-tests.mjs tests/relay/relay.test.ts

echo "== the same against three nodes on a sharded Redis of three masters"
VELOCRIN_REDIS_CLUSTER=3 VELOCRIN_RELAY_CLUSTER=3 node tools/run-tests.mjs tests/relay/relay.test.ts

# Each of these files starts browsers, shells or X servers of its own; a few
# at a time keep them from starving each other on a small machine.
echo "== shell and end-to-end tests"
# relay.test.ts runs alone, after them: it serves the built-in endpoint
# (127.0.0.1:8080), which the pages of every other document test reach, and
# floods that relay's lobby with forged records on purpose.
mapfile -t e2e < <(find tests/e2e -maxdepth 1 -name '*.test.ts' ! -name relay.test.ts | sort)
node tools/run-tests.mjs --concurrency=4 tests/shell "${e2e[@]}"
node tools/run-tests.mjs tests/e2e/relay.test.ts

# Last and alone: this builds the packages from the same build (configured
# for /usr) and renames the build directory while the packaged app runs.
echo "== packages"
node tools/run-tests.mjs tests/packaging
