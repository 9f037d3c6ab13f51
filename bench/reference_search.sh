#!/usr/bin/env bash
# The reference search (`--reference DIR`) over two trees of 100,000 files,
# beside the least any search must do, in the same run: list both trees
# (`find START DIR -printf '%s %p\n'`) and read every candidate once
# (`sha1sum` of the reference files that have the name and size of an
# encrypted file).
#
# Usage: bench/reference_search.sh [BUILD_DIR] [RUNS] [big]
#   BUILD_DIR  a build folder holding bin/dadadev and bin/krelgen
#              (default: build/release of this repository)
#   RUNS       measured runs of each command (default: 5)
#   big        also time the merged keystream of a 4 GiB reference file
#              (5,243 chunks) saved and loaded; needs 9 GiB of free space
#
# The infected tree: 200 files whose cleartexts the reference tree holds
# (1 KiB to 4 MiB, and five of 6 to 8 MiB), a 40 MiB database that no
# reference file matches (the keystream never covers the longest file, so the
# search goes through every candidate), and 99,799 other encrypted files of
# 100 bytes to 4 KiB, in nested folders; every name ends in .Krel. The
# reference tree: the 200 cleartexts (150 at the encrypted file's place, 50
# elsewhere), 30 decoys (the name and size of an encrypted file, other
# content; ten of them longer than any true cleartext, so they are tried
# first), 2,000 files of an encrypted file's name and another size, and
# filler up to 100,000 files. The timed command is `dadadev keystream START
# --reference DIR --save FILE`: the sources of a recovery, up to where its
# walk would start. Times are hyperfine's medians, warm cache; peak memory
# from /usr/bin/time -v. `find` alone is timed too: the search proves only the
# candidates that could extend the keystream, so most are never read, and the
# ratio to the listing alone tells what the search costs beyond it.
# Goals: at most 2 times the baseline, peak memory under 200 MiB; with big,
# the 4 GiB file's keystream loaded and saved again in under a second, its
# file about 512 bytes per chunk.
# With BASELINE=OTHER/bin/dadadev in the environment, the same sitting also
# times `keystream --reference` and `keystream --reference --infer` of this
# build against OTHER's, and prints the ratios (this build / OTHER).
# Needs hyperfine, python3 and /usr/bin/time.
set -euo pipefail

readonly SEED=20261216
readonly FILES=100000
readonly PAIRS=200
readonly TIME_GOAL=2
readonly RSS_GOAL_MIB=200

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=$(realpath -- "${1:-$repo_root/build/release}")
runs=${2:-5}
big=${3:-}

dadadev=$build_dir/bin/dadadev
krelgen=$build_dir/bin/krelgen
for program in "$dadadev" "$krelgen"; do
  if [[ ! -x $program ]]; then
    echo "reference_search: $program not found; build $build_dir first" >&2
    exit 2
  fi
done
for tool in hyperfine python3 /usr/bin/time; do
  if ! command -v "$tool" > /dev/null; then
    echo "reference_search: '$tool' is needed (apt-get install -y hyperfine python3 time)" >&2
    exit 2
  fi
done
if ! [[ $runs =~ ^[1-9][0-9]*$ ]]; then
  echo "reference_search: RUNS must be a positive number, not '$runs'" >&2
  exit 2
fi
if [[ -n $big && $big != big ]]; then
  echo "reference_search: the third argument is 'big' or nothing, not '$big'" >&2
  exit 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/reference_search.XXXXXX")
trap 'rm -rf "$work"' EXIT
start=$work/infected
reference=$work/backup
mkdir -p "$start" "$reference"

echo "Making the trees in $work ..."
# Prints one line per pair to encrypt: the cleartext (in the reference tree)
# and the encrypted file to make from it; writes the candidate list.
python3 - "$start" "$reference" "$SEED" "$FILES" "$PAIRS" "$work/candidates.txt" > "$work/pairs.txt" <<'PY'
import os, random, sys
start, reference, seed, files, pairs, candidates_path = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), sys.argv[6]
rng = random.Random(seed)
extensions = [".docx", ".xlsx", ".pdf", ".jpg", ".png", ".txt", ".dll", ".exe", ".zip"]

def folder():
    return os.path.join(*[f"d{rng.randrange(12)}" for _ in range(rng.randint(1, 4))])

def write(path, size):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(rng.randbytes(size))

encrypted = []  # (relative path without the suffix, size)
candidates = []
serial = 0
def name():
    global serial
    serial += 1
    return f"file{serial:06}{rng.choice(extensions)}"

# The pairs: the cleartext in the reference tree; the encrypted copy is made
# by krelgen from it.
for i in range(pairs):
    size = rng.randint(6 << 20, 8 << 20) if i < 5 else rng.randint(1024, 4 << 20)
    relative = os.path.join(folder(), name())
    clear = os.path.join(reference, relative if i % 4 else os.path.join("elsewhere", folder(), os.path.basename(relative)))
    write(clear, size)
    os.makedirs(os.path.dirname(os.path.join(start, relative)), exist_ok=True)
    print(clear)
    print(os.path.join(start, relative) + ".Krel")
    encrypted.append((relative, size))
    candidates.append(clear)

# The longest encrypted file, which no reference file matches.
write(os.path.join(start, "db", "archive.mdb.Krel"), 40 << 20)
# Ten encrypted files longer than any true pair, for the long decoys.
for i in range(10):
    relative, size = os.path.join(folder(), name()), rng.randint(9 << 20, 10 << 20)
    write(os.path.join(start, relative) + ".Krel", size)
    encrypted.append((relative, size))
while len(encrypted) < files - 1:
    relative, size = os.path.join(folder(), name()), rng.randint(100, 4096)
    write(os.path.join(start, relative) + ".Krel", size)
    encrypted.append((relative, size))

# Decoys: the ten long ones, then twenty of a true pair's or a filler's name
# and size.
for relative, size in encrypted[pairs:pairs + 10] + rng.sample(encrypted[:pairs], 10) + rng.sample(encrypted[pairs + 10:], 10):
    decoy = os.path.join(reference, "old", folder(), os.path.basename(relative))
    if size >= 1024:
        candidates.append(decoy)
    write(decoy, size)
# Same name, another size.
for relative, size in rng.sample(encrypted, 2000):
    write(os.path.join(reference, "other", folder(), os.path.basename(relative)), size + rng.randint(1, 999))
made = pairs + 30 + 2000
while made < files:
    write(os.path.join(reference, folder(), name()), rng.randint(100, 4096))
    made += 1
with open(candidates_path, "w") as out:
    out.write("\n".join(candidates) + "\n")
PY
xargs -d '\n' -n 2 -P 2 "$krelgen" encrypt --seed "$SEED" < "$work/pairs.txt"
printf 'Infected tree: %d files, %d folders. Reference tree: %d files, %d folders. Candidates: %d.\n' \
  "$(find "$start" -type f | wc -l)" "$(find "$start" -type d | wc -l)" \
  "$(find "$reference" -type f | wc -l)" "$(find "$reference" -type d | wc -l)" "$(wc -l < "$work/candidates.txt")"

# One checked run: the pairs prove the chunks of the longest true cleartext,
# the decoys nothing, and the keystream decrypts a pair's file exactly.
"$dadadev" keystream "$start" --reference "$reference" --save "$work/keystream.ddks" > "$work/run.txt" 2>&1 || {
  cat "$work/run.txt" >&2
  exit 1
}
grep -E '^(Found|Keystream covers|The keystream covers)' "$work/run.txt" || true
proved=$(grep -c 'Added chunk' "$work/run.txt" || true)
echo "Pairs that added chunks: $proved"
check_clear=$(sed -n 1p "$work/pairs.txt")
check_encrypted=$(sed -n 2p "$work/pairs.txt")
check_dir=$work/check
mkdir -p "$check_dir"
cp "$check_encrypted" "$check_dir/"
"$dadadev" recover "$check_dir" --keystream "$work/keystream.ddks" --yes > "$work/check.txt" 2>&1 || true
decrypted=$check_dir/$(basename "$check_clear")
if ! cmp -s "$decrypted" "$check_clear"; then
  echo "reference_search: the found keystream does not decrypt $check_encrypted into its cleartext" >&2
  cat "$work/check.txt" >&2
  exit 1
fi
echo "Checked: the found keystream decrypts $(basename "$check_encrypted") exactly."

echo
baseline="find '$start' '$reference' -printf '%s %p\n' > /dev/null && xargs -d '\n' -a '$work/candidates.txt' sha1sum > /dev/null"
hyperfine --style basic --warmup 1 --runs "$runs" --export-json "$work/times.json" \
  --command-name "keystream --reference" \
  "'$dadadev' keystream '$start' --reference '$reference' --save '$work/timed.ddks' > /dev/null" \
  --command-name "find + sha1sum" "$baseline" \
  --command-name "find" "find '$start' '$reference' -printf '%s %p\n' > /dev/null"
/usr/bin/time -v "$dadadev" keystream "$start" --reference "$reference" --save "$work/timed.ddks" \
  > /dev/null 2> "$work/time.txt"
rss_kib=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$work/time.txt")

echo
python3 - "$work/times.json" "$TIME_GOAL" "$rss_kib" "$RSS_GOAL_MIB" <<'PY'
import json, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
goal, rss_mib, rss_goal = float(sys.argv[2]), int(sys.argv[3]) / 1024, float(sys.argv[4])
for name, r in results.items():
    print(f"  {name:24} {r['median']:.3f} s [{r['min']:.3f}..{r['max']:.3f}]")
ratio = results["keystream --reference"]["median"] / results["find + sha1sum"]["median"]
print(f"  keystream --reference / (find + sha1sum): {ratio:.2f} (goal: at most {goal}) {'met' if ratio <= goal else 'MISSED'}")
# The listing alone, for what the search costs beyond reading candidates.
print(f"  keystream --reference / find: {results['keystream --reference']['median'] / results['find']['median']:.2f}")
print(f"  peak memory: {rss_mib:.0f} MiB (goal: under {rss_goal:.0f}) {'met' if rss_mib < rss_goal else 'MISSED'}")
PY

if [[ -n ${BASELINE:-} ]]; then
  echo
  echo "Against $BASELINE ..."
  hyperfine --style basic --warmup 1 --runs "$runs" --export-json "$work/against.json" \
    --command-name "reference" "'$dadadev' keystream '$start' --reference '$reference' > /dev/null" \
    --command-name "reference, baseline" "'$BASELINE' keystream '$start' --reference '$reference' > /dev/null" \
    --command-name "reference+infer" "'$dadadev' keystream '$start' --reference '$reference' --infer > /dev/null" \
    --command-name "reference+infer, baseline" \
    "'$BASELINE' keystream '$start' --reference '$reference' --infer > /dev/null"
  python3 - "$work/against.json" <<'PY'
import json, sys
results = {r["command"]: r["median"] for r in json.load(open(sys.argv[1]))["results"]}
for name in ("reference", "reference+infer"):
    print(f"  {name:16} {results[name]:.3f} s, baseline {results[name + ', baseline']:.3f} s: "
          f"ratio {results[name] / results[name + ', baseline']:.2f}")
PY
fi

[[ $big == big ]] || exit 0

echo
echo "The 4 GiB reference file ..."
big_start=$work/big_infected
big_reference=$work/big_backup
empty=$work/empty
mkdir -p "$big_start" "$big_reference" "$empty"
rm -rf "$start" "$reference"
"$krelgen" random --seed "$SEED" --size $((1 << 30)) "$work/gib"
for _ in 1 2 3 4; do cat "$work/gib"; done > "$big_reference/disk.vhd"
rm -f "$work/gib"
"$krelgen" encrypt --seed "$SEED" "$big_reference/disk.vhd" "$big_start/disk.vhd.Krel"
"$dadadev" keystream "$big_start" --reference "$big_reference" --save "$work/big.ddks" > "$work/big.txt" 2>&1 || {
  cat "$work/big.txt" >&2
  exit 1
}
grep -E '^(Keystream covers|The keystream covers)' "$work/big.txt" || true
rm -f "$big_start/disk.vhd.Krel" "$big_reference/disk.vhd"
chunks=$(( ((4 << 30) + 819199) / 819200 ))
bytes=$(stat -c %s "$work/big.ddks")
hyperfine --style basic --warmup 1 --runs "$runs" --export-json "$work/big.json" \
  --command-name "load and save" \
  "'$dadadev' keystream '$empty' --keystream '$work/big.ddks' --save '$work/big_again.ddks' > /dev/null"
cmp -s "$work/big.ddks" "$work/big_again.ddks" && echo "Saved again: the same bytes."
python3 - "$work/big.json" "$bytes" "$chunks" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"][0]
size, chunks = int(sys.argv[2]), int(sys.argv[3])
print(f"  keystream file: {size} bytes for {chunks} chunks, {size / chunks:.1f} bytes a chunk")
print(f"  loaded and saved in {r['median']:.3f} s (goal: under 1 s) {'met' if r['median'] < 1 else 'MISSED'}")
PY
