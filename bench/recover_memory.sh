#!/usr/bin/env bash
# Peak memory of `dadadev recover` over a tree holding one 4 GiB encrypted
# file, with a keystream of one block: memory must stay flat whatever the
# file size.
#
# Usage: bench/recover_memory.sh [BUILD_DIR] [RUNS]
#   BUILD_DIR  a build folder holding bin/dadadev and bin/krelgen
#              (default: build/release of this repository)
#   RUNS       measured runs; the figures are their medians (default: 3)
#
# The 4 GiB file is krelgen's encryption of 4 GiB of zeros (the input is a
# sparse file, the encrypted file is not), so it is made at disk speed and
# its decryption can be checked: the keystream, derived from a 2000-byte
# pair of the same infection (more than two cycles, so that derive proves it)
# and saved with derive --save, covers the first
# chunk, so the output is a .partial-decrypted file whose first 819200 bytes
# are zeros again. The output is deleted and the page cache written back
# between runs. Everything lives in a temporary folder, removed at the end
# (it needs about 8 GiB of disk while it runs).
# Goal: peak resident memory at most 64 MiB.
# Needs /usr/bin/time (Debian package `time`) for the peak resident memory.
set -euo pipefail

readonly SEED=20240611
readonly FILE_SIZE=$((4 * 1024 * 1024 * 1024))
readonly CHUNK_SIZE=819200
readonly RSS_GOAL_MIB=64

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=$(realpath -- "${1:-$repo_root/build/release}")
runs=${2:-3}

dadadev=$build_dir/bin/dadadev
krelgen=$build_dir/bin/krelgen
for program in "$dadadev" "$krelgen"; do
  if [[ ! -x $program ]]; then
    echo "recover_memory: $program not found; build $build_dir first" >&2
    exit 2
  fi
done
if [[ ! -x /usr/bin/time ]]; then
  echo "recover_memory: /usr/bin/time not found (apt-get install -y time)" >&2
  exit 2
fi
if ! [[ $runs =~ ^[1-9][0-9]*$ ]]; then
  echo "recover_memory: RUNS must be a positive number, not '$runs'" >&2
  exit 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/recover_memory.XXXXXX")
trap 'rm -rf "$work"' EXIT
tree=$work/tree
mkdir -p "$tree"

now() { echo "${EPOCHREALTIME/,/.}"; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "Making the 4 GiB encrypted file in $tree ..."
truncate -s "$FILE_SIZE" "$work/zeros"
"$krelgen" encrypt --seed "$SEED" "$work/zeros" "$tree/archive.bin.Krel"
rm -f "$work/zeros"
if [[ $(stat -c %s "$tree/archive.bin.Krel") != "$FILE_SIZE" ]]; then
  echo "recover_memory: the encrypted file is not $FILE_SIZE bytes" >&2
  exit 1
fi

"$krelgen" text --seed "$SEED" --size 2000 "$work/pair.txt"
"$krelgen" encrypt --seed "$SEED" "$work/pair.txt" "$work/pair.txt.Krel"
"$dadadev" derive "$work/pair.txt" "$work/pair.txt.Krel" --save "$work/keystream.ddks" > "$work/derive.txt" 2>&1 || {
  cat "$work/derive.txt" >&2
  exit 1
}
echo "Keystream: one block, from a 2000-byte pair ($(stat -c %s "$work/keystream.ddks") bytes saved)."
echo

expected="Summary: 0 fully decrypted, 1 partially decrypted, 0 copied as already cleartext, 0 failed."
rss_values=() times=()
for ((run = 1; run <= runs; ++run)); do
  find "$tree" -type f ! -name '*.Krel' -delete
  sync
  start=$(now)
  if ! /usr/bin/time -v -o "$work/time.txt" "$dadadev" recover "$tree" --keystream "$work/keystream.ddks" --yes \
      > "$work/recover.txt" 2>&1; then
    echo "recover_memory: dadadev recover failed:" >&2
    cat "$work/recover.txt" "$work/time.txt" >&2
    exit 1
  fi
  seconds=$(elapsed "$start" "$(now)")
  if ! grep -qxF "$expected" "$work/recover.txt"; then
    echo "recover_memory: recover did not decrypt the file partially, as expected:" >&2
    cat "$work/recover.txt" >&2
    exit 1
  fi
  output=$(find "$tree" -type f -name '*.partial-decrypted')
  if [[ $(stat -c %s "$output") != "$FILE_SIZE" ]] || ! cmp -s -n "$CHUNK_SIZE" "$output" /dev/zero; then
    echo "recover_memory: $output is not the expected partial decryption" >&2
    exit 1
  fi
  rss_kib=$(awk -F': *' '/Maximum resident set size/ { print $2 }' "$work/time.txt")
  rss_values+=("$rss_kib") times+=("$seconds")
  printf 'run %d: peak RSS %.1f MiB, %s s (%.0f MiB/s)\n' "$run" "$(awk -v k="$rss_kib" 'BEGIN { print k / 1024 }')" \
    "$seconds" "$(awk -v s="$seconds" -v b="$FILE_SIZE" 'BEGIN { print b / 1048576 / s }')"
done

rss_median=$(median "${rss_values[@]}")
time_median=$(median "${times[@]}")
echo
echo "Medians over $runs run(s), recover of one 4 GiB file:"
printf '  peak resident memory: %.1f MiB (goal: at most %d MiB) %s\n' "$(awk -v k="$rss_median" 'BEGIN { print k / 1024 }')" \
  "$RSS_GOAL_MIB" "$(awk -v k="$rss_median" -v g="$RSS_GOAL_MIB" 'BEGIN { print (k <= g * 1024) ? "met" : "MISSED" }')"
printf '  wall time:            %s s (%.0f MiB/s)\n' "$time_median" \
  "$(awk -v s="$time_median" -v b="$FILE_SIZE" 'BEGIN { print b / 1048576 / s }')"
