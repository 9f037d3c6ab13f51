#!/usr/bin/env bash
# What `--report FILE` costs: `dadadev recover` over 20,000 small encrypted
# files with and without the report, in the same run.
#
# Usage: bench/recover_report.sh [BUILD_DIR] [RUNS]
#   BUILD_DIR  a build folder holding bin/dadadev and bin/krelgen
#              (default: build/release of this repository)
#   RUNS       measured runs of each command (default: 10)
#
# The tree: 200 folders of 100 text files of 600 to 3,000 bytes, encrypted
# with one cycle (krelgen's encryption of 512 zero bytes), and a known pair
# whose saved keystream covers them. Before each run the outputs (and the
# report) of the previous one are deleted and written back to disk; the
# encrypted files stay in the page cache. The two commands alternate, and the
# figure is the median of the ratios of each pair.
# Goal: with the report at most 1.05 times without it.
# Needs python3.
set -euo pipefail

readonly FOLDERS=200 FILES_PER_FOLDER=100 SEED=4242 GOAL=1.05

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=$(realpath -- "${1:-$repo_root/build/release}")
runs=${2:-10}

dadadev=$build_dir/bin/dadadev
krelgen=$build_dir/bin/krelgen
for program in "$dadadev" "$krelgen"; do
  if [[ ! -x $program ]]; then
    echo "recover_report: $program not found; build $build_dir first" >&2
    exit 2
  fi
done
for tool in python3; do
  if ! command -v "$tool" > /dev/null; then
    echo "recover_report: '$tool' is needed (apt-get install -y $tool)" >&2
    exit 2
  fi
done
if ! [[ $runs =~ ^[1-9][0-9]*$ ]]; then
  echo "recover_report: RUNS must be a positive number, not '$runs'" >&2
  exit 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/recover_report.XXXXXX")
trap 'rm -rf "$work"' EXIT
tree=$work/tree
pair=$work/pair
mkdir -p "$tree" "$pair"

echo "Making the tree: $FOLDERS folders of $FILES_PER_FOLDER encrypted files ..."
head -c 512 /dev/zero > "$work/zero.bin"
"$krelgen" encrypt --seed "$SEED" "$work/zero.bin" "$work/cycle.bin"
python3 - "$work/cycle.bin" "$tree" "$pair" "$FOLDERS" "$FILES_PER_FOLDER" <<'PY'
import os, random, sys
cycle_path, tree, pair, folders, per_folder = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
cycle = open(cycle_path, "rb").read()
assert len(cycle) == 512
mask = (cycle * 8)[:4096]
def encrypt(data):
    return bytes(b ^ mask[i] for i, b in enumerate(data))
rnd = random.Random(7)
words = ["".join(rnd.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rnd.randint(2, 9))) for _ in range(500)]
def text(size):
    return " ".join(rnd.choice(words) for _ in range(size // 3))[:size].encode()
known = text(4096)
open(os.path.join(pair, "known.txt"), "wb").write(known)
open(os.path.join(pair, "known.txt.Krel"), "wb").write(encrypt(known))
for d in range(folders):
    folder = os.path.join(tree, "folder%03d" % d)
    os.makedirs(folder)
    for f in range(per_folder):
        open(os.path.join(folder, "doc%03d.txt.Krel" % f), "wb").write(encrypt(text(rnd.randint(600, 3000))))
PY
"$dadadev" derive "$pair/known.txt" "$pair/known.txt.Krel" --save "$work/keystream.ddks" > "$work/derive.txt" 2>&1 || {
  cat "$work/derive.txt" >&2
  exit 1
}

# One checked run: every file decrypted, one record per file and the summary.
"$dadadev" recover "$tree" --keystream "$work/keystream.ddks" --report "$work/report.jsonl" --yes > "$work/run.txt"
files=$((FOLDERS * FILES_PER_FOLDER))
expected="Summary: $files fully decrypted, 0 partially decrypted, 0 copied as already cleartext, 0 failed."
if ! grep -qxF "$expected" "$work/run.txt" || [[ $(wc -l < "$work/report.jsonl") != $((files + 1)) ]]; then
  echo "recover_report: the checked run did not decrypt and report every file:" >&2
  tail -n 2 "$work/run.txt" >&2
  exit 1
fi
echo "Checked run: $expected; the report holds $((files + 1)) lines."

# Paired runs, alternating, each after the same cleaning: the ratio is taken
# pair by pair, so that a drift of the machine's speed does not move it.
clean() { find "$tree" -type f ! -name '*.Krel' -delete; rm -f "$work/report.jsonl"; sync; }
run_plain() { "$dadadev" recover "$tree" --keystream "$work/keystream.ddks" --yes > /dev/null; }
run_report() { "$dadadev" recover "$tree" --keystream "$work/keystream.ddks" --report "$work/report.jsonl" --yes > /dev/null; }
clean; run_plain; clean; run_report  # warm-up
plain_times=() report_times=() ratios=()
for ((i = 0; i < runs; ++i)); do
  clean
  t0=$EPOCHREALTIME; run_plain; t1=$EPOCHREALTIME
  clean
  t2=$EPOCHREALTIME; run_report; t3=$EPOCHREALTIME
  plain_times+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')")
  report_times+=("$(awk -v a="$t2" -v b="$t3" 'BEGIN { printf "%.3f", b - a }')")
  ratios+=("$(awk -v a="$t0" -v b="$t1" -v c="$t2" -v d="$t3" 'BEGIN { printf "%.3f", (d - c) / (b - a) }')")
done
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio=$(median "${ratios[@]}")
echo "Medians over $runs paired runs:"
echo "  recover            $(median "${plain_times[@]}") s"
echo "  recover --report   $(median "${report_times[@]}") s"
echo "  recover --report / recover, pair by pair: $ratio (min $(printf '%s\n' "${ratios[@]}" | sort -g | head -n 1)," \
  "max $(printf '%s\n' "${ratios[@]}" | sort -g | tail -n 1); goal: at most $GOAL)" \
  "$(awk -v r="$ratio" -v g="$GOAL" 'BEGIN { print (r <= g) ? "met" : "MISSED" }')"
