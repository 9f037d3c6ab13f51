#!/usr/bin/env bash
# Peak memory and wall time of `dadadev derive` on a 256 MiB known pair,
# beside `cat` of the same two files as a read baseline.
#
# Usage: bench/derive_memory.sh [BUILD_DIR] [RUNS]
#   BUILD_DIR  a build folder holding bin/dadadev and bin/krelgen
#              (default: build/release of this repository)
#   RUNS       measured runs; the figures are their medians (default: 3)
#
# The pair (a text cleartext and its Krel-model encrypted copy) is made in a
# temporary folder, removed at the end. Both commands read it from the page
# cache: a warm-up read comes first, and each run times cat, then derive.
# Needs /usr/bin/time (Debian package `time`) for the peak resident memory.
set -euo pipefail

readonly PAIR_SIZE=$((256 * 1024 * 1024))
readonly RSS_GOAL=1.5

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${1:-$repo_root/build/release}
runs=${2:-3}

dadadev=$build_dir/bin/dadadev
krelgen=$build_dir/bin/krelgen
for program in "$dadadev" "$krelgen"; do
  if [[ ! -x $program ]]; then
    echo "derive_memory: $program not found; build $build_dir first" >&2
    exit 2
  fi
done
if [[ ! -x /usr/bin/time ]]; then
  echo "derive_memory: /usr/bin/time not found (apt-get install -y time)" >&2
  exit 2
fi
if ! [[ $runs =~ ^[1-9][0-9]*$ ]]; then
  echo "derive_memory: RUNS must be a positive number, not '$runs'" >&2
  exit 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/derive_memory.XXXXXX")
trap 'rm -rf "$work"' EXIT
clear=$work/report.txt
encrypted=$work/report.txt.Krel

# Seconds since the epoch with microseconds, from bash itself.
now() { echo "${EPOCHREALTIME/,/.}"; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

echo "Making the pair in $work ..."
"$krelgen" text --seed 20240611 --size "$PAIR_SIZE" "$clear"
"$krelgen" encrypt --seed 7 "$clear" "$encrypted"
cat "$clear" "$encrypted" > /dev/null  # warm-up: both files in the page cache

echo "Pair: text cleartext and its Krel-model encrypted copy, $PAIR_SIZE bytes each."
echo "Pair size = the size of one file of the pair = $PAIR_SIZE bytes (256 MiB)."
echo

derive_times=() cat_times=() rss_bytes=() rss_ratios=() time_ratios=()
for ((run = 1; run <= runs; ++run)); do
  start=$(now)
  cat "$clear" "$encrypted" > /dev/null
  cat_time=$(elapsed "$start" "$(now)")

  start=$(now)
  if ! /usr/bin/time -v -o "$work/time.txt" "$dadadev" derive "$clear" "$encrypted" > "$work/derive.txt" 2>&1; then
    echo "derive_memory: dadadev derive failed:" >&2
    cat "$work/derive.txt" "$work/time.txt" >&2
    exit 1
  fi
  derive_time=$(elapsed "$start" "$(now)")
  if ! grep -q 'Verification PASSED' "$work/derive.txt"; then
    echo "derive_memory: dadadev derive did not prove the keystream:" >&2
    cat "$work/derive.txt" >&2
    exit 1
  fi
  rss_kib=$(awk -F': *' '/Maximum resident set size/ { print $2 }' "$work/time.txt")
  rss=$((rss_kib * 1024))

  derive_times+=("$derive_time") cat_times+=("$cat_time") rss_bytes+=("$rss")
  rss_ratios+=("$(ratio "$rss" "$PAIR_SIZE")") time_ratios+=("$(ratio "$derive_time" "$cat_time")")
  printf 'run %d: derive %s s, peak RSS %.1f MiB (%s x pair size); cat CLEAR ENC %s s; derive time / cat time %s\n' \
    "$run" "$derive_time" "$(ratio "$rss" $((1024 * 1024)))" "${rss_ratios[-1]}" "$cat_time" "${time_ratios[-1]}"
done

rss_median=$(median "${rss_bytes[@]}")
rss_ratio=$(median "${rss_ratios[@]}")
echo
echo "Medians over $runs run(s):"
printf '  derive wall time:            %s s\n' "$(median "${derive_times[@]}")"
printf '  derive peak resident memory: %.1f MiB\n' "$(ratio "$rss_median" $((1024 * 1024)))"
printf '  peak RSS / pair size:        %s (goal: at most %s)\n' "$rss_ratio" "$RSS_GOAL"
printf '  cat CLEAR ENC wall time:     %s s\n' "$(median "${cat_times[@]}")"
printf '  derive time / cat time:      %s\n' "$(median "${time_ratios[@]}")"
