#!/usr/bin/env bash
# Many small files: `dadadev recover` with the default number of jobs against
# `--jobs 1` and against `cp -r` of the same tree, in the same run.
#
# Usage: bench/recover_small_files.sh [BUILD_DIR] [RUNS] [FOLDERS FILES_PER_FOLDER]
#   BUILD_DIR  a build folder holding bin/dadadev and bin/krelgen
#              (default: build/release of this repository)
#   RUNS       measured runs of each command (default: 10)
#   FOLDERS, FILES_PER_FOLDER  the tree's shape (default: 100 folders of 200
#              files: 20,000 files of 1 to 16 KB, about 200 MB)
#
# Each run writes into a fresh folder (`recover --output`, `cp -r`), the old
# one deleted and the disk synced before the clock starts; the encrypted
# files stay in the page cache. The three commands take turns, and each
# ratio is the median of the ratios of each turn.
# Goals: the default at most 0.6 times `cp -r`; its log byte-identical to the
# `--jobs 1` run's.
# With FOLDERS=10000 FILES_PER_FOLDER=100 (1,000,000 files of 1 to 16 KB)
# the script also reports peak memory (goal: under 100 MiB); give RUNS=1.
# Needs python3 and GNU time (/usr/bin/time).
set -euo pipefail

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=$(realpath -- "${1:-$repo_root/build/release}")
runs=${2:-10}
folders=${3:-100}
per_folder=${4:-200}
readonly GOAL=0.6 SEED=4242

dadadev=$build_dir/bin/dadadev
krelgen=$build_dir/bin/krelgen
for program in "$dadadev" "$krelgen"; do
  if [[ ! -x $program ]]; then
    echo "recover_small_files: $program not found; build $build_dir first" >&2
    exit 2
  fi
done
for tool in python3 /usr/bin/time; do
  if ! command -v "$tool" > /dev/null; then
    echo "recover_small_files: '$tool' is needed (apt-get install -y python3 time)" >&2
    exit 2
  fi
done
for number in "$runs" "$folders" "$per_folder"; do
  if ! [[ $number =~ ^[1-9][0-9]*$ ]]; then
    echo "recover_small_files: RUNS, FOLDERS and FILES_PER_FOLDER must be positive numbers, not '$number'" >&2
    exit 2
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/recover_small_files.XXXXXX")
trap 'rm -rf "$work"' EXIT
tree=$work/tree

echo "Making the tree: $folders folders of $per_folder encrypted files of 1 to 16 KB ..."
head -c 512 /dev/zero > "$work/zero.bin"
"$krelgen" encrypt --seed "$SEED" "$work/zero.bin" "$work/cycle.bin"
python3 - "$work/cycle.bin" "$tree" "$work" "$folders" "$per_folder" <<'PY'
import os, random, sys
cycle_path, tree, work, folders, per_folder = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
cycle = open(cycle_path, "rb").read()
mask = int.from_bytes(cycle * 32, "little")  # 16 KiB of keystream, XORed as one integer
rnd = random.Random(7)
def encrypt(data):
    n = len(data)
    return (int.from_bytes(data, "little") ^ (mask & ((1 << (8 * n)) - 1))).to_bytes(n, "little")
known = rnd.randbytes(4096)
open(os.path.join(work, "known.bin"), "wb").write(known)
open(os.path.join(work, "known.bin.Krel"), "wb").write(encrypt(known))
pool = rnd.randbytes(1 << 20)
for d in range(folders):
    folder = os.path.join(tree, "folder%05d" % d)
    os.makedirs(folder)
    for f in range(per_folder):
        size = rnd.randint(1000, 16000)
        at = rnd.randrange(len(pool) - size)
        open(os.path.join(folder, "doc%04d.bin.Krel" % f), "wb").write(encrypt(pool[at:at + size]))
PY
"$dadadev" derive "$work/known.bin" "$work/known.bin.Krel" --save "$work/keystream.ddks" > "$work/derive.txt" 2>&1 || {
  cat "$work/derive.txt" >&2
  exit 1
}
files=$((folders * per_folder))
echo "Tree: $files files, $(du -sh "$tree" | cut -f1)."

clean() { rm -rf "$work/out" "$work/copy"; sync; }
recover() { "$dadadev" recover "$tree" --keystream "$work/keystream.ddks" --output "$work/out" --yes "$@"; }

# Checked runs: every file decrypted, the same log whatever the jobs.
clean
/usr/bin/time -f "%e %M" -o "$work/time-default.txt" "$dadadev" recover "$tree" --keystream "$work/keystream.ddks" \
  --output "$work/out" --yes > "$work/log-default.txt"
clean
/usr/bin/time -f "%e %M" -o "$work/time-one.txt" "$dadadev" recover "$tree" --keystream "$work/keystream.ddks" \
  --output "$work/out" --jobs 1 --yes > "$work/log-one.txt"
expected="Summary: $files fully decrypted, 0 partially decrypted, 0 copied as already cleartext, 0 failed."
if ! grep -qxF "$expected" "$work/log-default.txt"; then
  echo "recover_small_files: the checked run did not decrypt every file:" >&2
  tail -n 2 "$work/log-default.txt" >&2
  exit 1
fi
if cmp -s "$work/log-default.txt" "$work/log-one.txt"; then
  echo "Logs of the default and of --jobs 1: byte-identical ($(wc -l < "$work/log-one.txt") lines)."
else
  echo "recover_small_files: the logs of the default and of --jobs 1 differ" >&2
  diff "$work/log-one.txt" "$work/log-default.txt" | head -n 5 >&2
  exit 1
fi
read -r seconds kib < "$work/time-default.txt"
echo "Default: $seconds s, peak memory $((kib / 1024)) MiB; --jobs 1: $(cut -d' ' -f1 "$work/time-one.txt") s," \
  "peak $(($(cut -d' ' -f2 "$work/time-one.txt") / 1024)) MiB."
if ((runs == 1)); then exit 0; fi

seconds_of() { local t0=$EPOCHREALTIME; "$@" > /dev/null; awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.3f", b - a }'; }
defaults=() ones=() copies=() to_copy=() to_one=()
clean; recover > /dev/null; clean; cp -r "$tree" "$work/copy"  # warm-up
for ((i = 0; i < runs; ++i)); do
  clean; d=$(seconds_of recover)
  clean; o=$(seconds_of recover --jobs 1)
  clean; c=$(seconds_of cp -r "$tree" "$work/copy")
  defaults+=("$d") ones+=("$o") copies+=("$c")
  to_copy+=("$(awk -v a="$d" -v b="$c" 'BEGIN { printf "%.3f", a / b }')")
  to_one+=("$(awk -v a="$d" -v b="$o" 'BEGIN { printf "%.3f", a / b }')")
done
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
spread() { printf '(min %s, max %s)' "$(printf '%s\n' "$@" | sort -g | head -n 1)" "$(printf '%s\n' "$@" | sort -g | tail -n 1)"; }
ratio=$(median "${to_copy[@]}")
echo "Medians over $runs turns:"
echo "  recover (default jobs)  $(median "${defaults[@]}") s"
echo "  recover --jobs 1        $(median "${ones[@]}") s"
echo "  cp -r                   $(median "${copies[@]}") s"
echo "  default / --jobs 1, turn by turn: $(median "${to_one[@]}") $(spread "${to_one[@]}")"
echo "  default / cp -r, turn by turn: $ratio $(spread "${to_copy[@]}"); goal: at most $GOAL" \
  "$(awk -v r="$ratio" -v g="$GOAL" 'BEGIN { print (r <= g) ? "met" : "MISSED" }')"
