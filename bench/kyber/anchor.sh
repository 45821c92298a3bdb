#!/usr/bin/env bash
# Kyber-768 against the Kyber team's round-3 code, same machine, same runs.
# Builds their avx2 and ref speed tests from a checkout of their repository
# (the round-3 state, tag v3.0) with their own Makefiles, in a scratch copy,
# then runs theirs and ours in alternating rounds and prints the medians of
# the rounds' medians and our ratio to theirs, per step and per operation.
#
#   bench/kyber/anchor.sh CHECKOUT [BUILD_DIR]     (default build dir: build)
#   env: ROUNDS=9 (rounds; each one runs the four programs, in turn reversed)
#
# Their avx2 Makefile builds with -march=native, so on a CPU with AVX-512 the
# compiler uses it in their C code (the four-way Keccak above all). The
# "avx2, no native" column is the same Makefile without that flag, i.e. AVX2
# proper; both are printed.
set -euo pipefail
cd "$(dirname "$0")/../.."
checkout=${1:-}
build=${2:-build}
rounds=${ROUNDS:-9}

if [ -z "$checkout" ]; then
  echo "skipped: no checkout of the Kyber team's repository given" >&2
  echo "usage: $0 CHECKOUT [BUILD_DIR]  (their round-3 state, tag v3.0)" >&2
  exit 0
fi
for d in "$checkout/avx2" "$checkout/ref"; do
  [ -f "$d/Makefile" ] || { echo "$checkout has no $d/Makefile: not their repository" >&2; exit 1; }
done
# Round 3 hashes the random message before use; the later standard does not.
grep -q 'hash_h(buf, buf, KYBER_SYMBYTES)' "$checkout/ref/kem.c" ||
  { echo "$checkout is not the round-3 state (check out tag v3.0)" >&2; exit 1; }

cmake --build "$build" --target kyber_speed -j6 >/dev/null
ours=$build/bench/kyber/kyber_speed

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for variant in native plain; do
  mkdir -p "$scratch/$variant"
  cp -r "$checkout/avx2" "$checkout/ref" "$scratch/$variant/"
done
sed -i 's/-march=native -mtune=native //' "$scratch/plain/avx2/Makefile"
for dir in native/avx2 native/ref plain/avx2; do
  make -s -C "$scratch/$dir" test_speed768 >/dev/null 2>&1 ||
    { echo "their $dir build failed; run make -C $scratch/$dir test_speed768 to see why" >&2; exit 1; }
done

# Their names to ours; each program's output as "name ticks" lines.
theirs_out() {
  "$1" | awk '
    /^[^ ]+: *$/ { name = $1; sub(":", "", name) }
    /^median:/ { print name, $2 }' | awk '
    BEGIN {
      n["gen_a"] = "gen_matrix"; n["poly_getnoise_eta1_4x"] = "noise_4x"; n["NTT"] = "ntt"
      n["INVNTT"] = "invntt"; n["polyvec_basemul_acc_montgomery"] = "basemul_acc"
      n["poly_tomsg"] = "tomsg"; n["poly_frommsg"] = "frommsg"; n["poly_compress"] = "compress_v"
      n["poly_decompress"] = "decompress_v"; n["polyvec_compress"] = "compress_u"
      n["polyvec_decompress"] = "decompress_u"; n["indcpa_keypair"] = "indcpa_keypair"
      n["indcpa_enc"] = "indcpa_enc"; n["indcpa_dec"] = "indcpa_dec"; n["kyber_keypair"] = "keypair"
      n["kyber_encaps"] = "encaps"; n["kyber_decaps"] = "decaps"
    }
    $1 in n { print n[$1], $2 }'
}
ours_out() { "$ours" "$1" | sed 's/://'; }

results=$scratch/results
: >"$results"
programs="avx2 native plain ref portable"
for round in $(seq 1 "$rounds"); do
  order=$programs
  [ $((round % 2)) -eq 0 ] && order=$(echo $programs | tr ' ' '\n' | tac | tr '\n' ' ')
  for p in $order; do
    case $p in
      avx2 | portable) ours_out "$p" ;;
      native) theirs_out "$scratch/native/avx2/test_speed768" ;;
      plain) theirs_out "$scratch/plain/avx2/test_speed768" ;;
      ref) theirs_out "$scratch/native/ref/test_speed768" ;;
    esac | sed "s/^/$p /" >>"$results"
  done
  echo "round $round of $rounds done" >&2
done

# Median over the rounds for each program and step, then one row per step.
awk -v rounds="$rounds" '
  { v[$1 " " $2] = v[$1 " " $2] " " $3; if (!($2 in seen)) { seen[$2] = 1; order[++n] = $2 } }
  function median(s,   a, k, i, j, t) {
    k = split(s, a, " ")
    if (k == 0) return ""
    for (i = 2; i <= k; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
    return k % 2 ? a[(k + 1) / 2] : (a[k / 2] + a[k / 2 + 1]) / 2
  }
  function ratio(a, b) { return (a == "" || b == "" || b == 0) ? "-" : sprintf("%.2f", a / b) }
  END {
    printf "Kyber-768, rdtsc ticks, median of %d rounds of 1000-call medians\n", rounds
    printf "%-15s %8s %8s %8s %8s | %8s %8s %8s\n", "step", "ours", "theirs", "theirs", "ours/", "ours", "theirs", "ours/"
    printf "%-15s %8s %8s %8s %8s | %8s %8s %8s\n", "", "avx2", "avx2", "avx2 no", "theirs", "portable", "ref", "ref"
    printf "%-15s %8s %8s %8s %8s | %8s %8s %8s\n", "", "", "", "native", "(both)", "", "", ""
    for (i = 1; i <= n; i++) {
      s = order[i]
      a = median(v["avx2 " s]); t = median(v["native " s]); pl = median(v["plain " s])
      p = median(v["portable " s]); r = median(v["ref " s])
      printf "%-15s %8s %8s %8s %4s/%-4s| %8s %8s %8s\n", s, a, t, pl, ratio(a, t), ratio(a, pl), p, r, ratio(p, r)
    }
  }' "$results"
