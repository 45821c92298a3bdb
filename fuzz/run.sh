#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs them all at once, each for the
# same number of seconds. Fails on any crash, sanitizer report, leak,
# timeout or out-of-memory, and leaves the input that caused it beside the
# target's log. What each run finds is kept and grows the next run's corpus.
#
#   fuzz/run.sh [seconds] [target...]     (default: 30 s, every target)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
shift || true
build=${VELOCRIN_FUZZ_BUILD_DIR:-$PWD/build-fuzz}
all=(json_scan record hub http websocket bridge codecs channel)
targets=("${@:-${all[@]}}")

# The dictionaries each target's inputs are made of.
declare -A dicts=(
  [json_scan]="relay" [record]="relay" [hub]="relay" [http]="http"
  [websocket]="websocket relay" [bridge]="bridge relay" [codecs]="" [channel]="channel relay"
)

cmake -S . -B "$build" -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DVELOCRIN_FUZZ=ON -DVELOCRIN_WERROR=ON >/dev/null
cmake --build "$build" -j"${VELOCRIN_JOBS:-$(nproc)}" --target fuzz_targets >/dev/null

declare -A pids
for t in "${targets[@]}"; do
  [[ -v "dicts[$t]" ]] || { echo "no fuzz target $t (have: ${all[*]})" >&2; exit 2; }
  work="$build/fuzz-runs/$t"
  mkdir -p "$work/corpus"
  rm -f "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-*
  dict_args=()
  if [[ -n "${dicts[$t]}" ]]; then
    for d in ${dicts[$t]}; do cat "fuzz/dict/$d.dict"; done >"$work/dict"
    dict_args=(-dict="$work/dict")
  fi
  "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$work/" "${dict_args[@]}" "$work/corpus" "fuzz/corpus/$t" >"$work/log" 2>&1 &
  pids[$t]=$!
done

failed=0
for t in "${targets[@]}"; do
  work="$build/fuzz-runs/$t"
  if wait "${pids[$t]}"; then
    echo "fuzz_$t: $(grep -Eo 'Done [0-9]+ runs in [0-9]+ second' "$work/log" | tail -1)s, no fault"
  else
    failed=1
    echo "fuzz_$t FAILED; log: $work/log" >&2
    grep -E 'invariant broken|ERROR:|SUMMARY:|Test unit written|No such file' "$work/log" | head -8 >&2 || true
  fi
done
exit "$failed"
