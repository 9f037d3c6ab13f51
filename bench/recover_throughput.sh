#!/usr/bin/env bash
# Throughput of `dadadev recover` over a tree of about 1 GiB, beside two
# baselines on the same tree: `cp -r` (a plain copy of every file) and
# bare_xor_loop (read, XOR with a 512-byte cycle and write of every encrypted
# file, nothing else: the floor).
#
# Usage: bench/recover_throughput.sh [BUILD_DIR] [RUNS]
#   BUILD_DIR  a build folder holding bin/dadadev, bin/krelgen and
#              bin/bare_xor_loop (default: build/release of this repository)
#   RUNS       measured runs of each command (default: 5)
#
# The tree: 1000 files of 4 KiB to 1 MiB and four of 50 to 200 MiB, in nested
# folders, text and random cleartexts encrypted with krelgen (one seed), every
# name ending in .Krel. The keystream is derived from the largest file and its
# cleartext (kept outside the tree) and saved with derive --save, so that it
# covers every file. Before each run the outputs of the previous one are
# deleted (and the copy, for cp) and the page cache written back, so every
# run does the same work from the same state; the encrypted files stay in
# the page cache (warm-up runs first). Times are hyperfine's medians.
# Goals: recover faster than cp -r, and at most 1.3 times the bare loop; the
# same with --output (every output in another folder); a rerun with
# --skip-existing over a completed recovery at most 0.05 times the first run.
# Two more commands tell where recover's time goes: recover over an empty
# folder with the same keystream gives its fixed cost (start-up, loading the
# keystream file), which does not grow with the tree; recover of the tree with
# a keystream of one block (from a 2000-byte pair: more than two cycles, so
# that derive proves it) does the same reads and writes with a small
# keystream (the bytes past the first chunk of each file are copied instead
# of XORed, and those outputs are named .partial-decrypted).
# Needs hyperfine and python3 (to make the tree and read hyperfine's results).
set -euo pipefail

readonly SEED=20240611
readonly SMALL_FILES=1000
readonly LARGE_MIB=(200 150 100 50)
readonly BARE_GOAL=1.3

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=$(realpath -- "${1:-$repo_root/build/release}")
runs=${2:-5}

dadadev=$build_dir/bin/dadadev
krelgen=$build_dir/bin/krelgen
bare=$build_dir/bin/bare_xor_loop
for program in "$dadadev" "$krelgen" "$bare"; do
  if [[ ! -x $program ]]; then
    echo "recover_throughput: $program not found; build $build_dir first" >&2
    exit 2
  fi
done
for tool in hyperfine python3; do
  if ! command -v "$tool" > /dev/null; then
    echo "recover_throughput: '$tool' is needed (apt-get install -y $tool)" >&2
    exit 2
  fi
done
if ! [[ $runs =~ ^[1-9][0-9]*$ ]]; then
  echo "recover_throughput: RUNS must be a positive number, not '$runs'" >&2
  exit 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/recover_throughput.XXXXXX")
trap 'rm -rf "$work"' EXIT
tree=$work/tree
copy=$work/copy
outputs=$work/outputs
pair=$work/pair
empty=$work/empty
mkdir -p "$tree" "$pair" "$empty"

echo "Making the cleartexts in $tree ..."
python3 - "$tree" "$SEED" "$SMALL_FILES" "${LARGE_MIB[@]}" > "$work/cleartexts.txt" <<'PY'
import os, random, sys
tree, seed, small = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
large = [int(m) << 20 for m in sys.argv[4:]]
rng = random.Random(seed)
words = b"invoice the quarterly report of budget meeting notes and project plan customer draft final review".split()
text = bytearray()
while len(text) < 4 << 20:
    text += rng.choice(words) + (b"\n" if rng.random() < 0.1 else b" ")
text = bytes(text)
extensions = [".txt", ".docx", ".pdf", ".jpg", ".bin", ".csv"]

def content(size, random_bytes):
    if random_bytes:
        return rng.randbytes(size)
    start = rng.randrange(len(text))
    return (text[start:] + text * (size // len(text) + 1))[:size]

def place(i):
    depth = rng.randint(1, 3)
    parts = [f"dept{rng.randrange(6)}", f"{2019 + rng.randrange(5)}", f"batch{rng.randrange(4)}"][:depth]
    return os.path.join(tree, *parts)

for i, size in enumerate([rng.randint(4 << 10, 1 << 20) for _ in range(small)] + large):
    folder = place(i)
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, f"file{i:04}{rng.choice(extensions)}")
    with open(path, "wb") as out:
        out.write(content(size, i % 2 == 1))
    print(path)
PY
echo "Encrypting them with krelgen ..."
awk '{ print; print $0 ".Krel" }' "$work/cleartexts.txt" | xargs -d '\n' -n 2 -P 2 "$krelgen" encrypt --seed "$SEED"

# The largest cleartext leaves the tree as the known pair's cleartext; the
# other cleartexts are deleted.
largest=$(xargs -d '\n' -a "$work/cleartexts.txt" stat -c '%s %n' | sort -n | tail -n 1 | cut -d' ' -f2-)
largest_size=$(stat -c %s "$largest")
mv "$largest" "$pair/known_cleartext"
xargs -d '\n' -a "$work/cleartexts.txt" rm -f
files=$(find "$tree" -type f -name '*.Krel' | wc -l)
tree_bytes=$(find "$tree" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
if [[ $(find "$tree" -type f ! -name '*.Krel' | wc -l) != 0 ]]; then
  echo "recover_throughput: the tree holds files other than encrypted ones" >&2
  exit 1
fi
printf 'Tree: %d encrypted files, %d bytes (%.0f MiB), %d folders; largest %d bytes.\n' \
  "$files" "$tree_bytes" "$(awk -v b="$tree_bytes" 'BEGIN { print b / 1048576 }')" \
  "$(find "$tree" -type d | wc -l)" "$largest_size"

echo "Deriving the keystream from the largest file ..."
"$dadadev" derive "$pair/known_cleartext" "$largest.Krel" --save "$work/keystream.ddks" > "$work/derive.txt" 2>&1 || {
  cat "$work/derive.txt" >&2
  exit 1
}
if ! grep -q 'Verification PASSED' "$work/derive.txt"; then
  echo "recover_throughput: dadadev derive did not prove the keystream:" >&2
  cat "$work/derive.txt" >&2
  exit 1
fi
printf 'Keystream file: %d bytes.\n' "$(stat -c %s "$work/keystream.ddks")"
"$krelgen" text --seed "$SEED" --size 2000 "$pair/small.txt"
"$krelgen" encrypt --seed "$SEED" "$pair/small.txt" "$pair/small.txt.Krel"
"$dadadev" derive "$pair/small.txt" "$pair/small.txt.Krel" --save "$work/one_block.ddks" > "$work/derive_small.txt" 2>&1 || {
  cat "$work/derive_small.txt" >&2
  exit 1
}

# One checked run first: every file fully decrypted, none taken for
# cleartext, the largest equal to its cleartext. The timed runs repeat it.
"$dadadev" recover "$tree" --keystream "$work/keystream.ddks" --yes > "$work/recover.txt"
expected="Summary: $files fully decrypted, 0 partially decrypted, 0 copied as already cleartext, 0 failed."
if ! grep -qxF "$expected" "$work/recover.txt"; then
  echo "recover_throughput: recover did not decrypt every file fully:" >&2
  grep -E '^(Finished|Summary)' "$work/recover.txt" >&2
  exit 1
fi
if ! cmp -s "$largest" "$pair/known_cleartext"; then
  echo "recover_throughput: the decrypted $largest differs from its cleartext" >&2
  exit 1
fi
echo "Checked run: $expected"
rm -f "$pair/known_cleartext"

clean_outputs="find '$tree' -type f ! -name '*.Krel' -delete"
echo
hyperfine --style basic --warmup 1 --runs "$runs" --export-json "$work/times.json" \
  --command-name recover --prepare "$clean_outputs; sync" \
  "'$dadadev' recover '$tree' --keystream '$work/keystream.ddks' --yes > /dev/null" \
  --command-name "cp -r" --prepare "$clean_outputs; rm -rf '$copy'; sync" \
  "cp -r '$tree' '$copy'" \
  --command-name bare --prepare "$clean_outputs; rm -rf '$copy'; sync" \
  "'$bare' '$tree' > /dev/null" \
  --command-name "recover, empty folder" --prepare "$clean_outputs; sync" \
  "'$dadadev' recover '$empty' --keystream '$work/keystream.ddks' --yes > /dev/null" \
  --command-name "recover, one-block keystream" --prepare "$clean_outputs; sync" \
  "'$dadadev' recover '$tree' --keystream '$work/one_block.ddks' --yes > /dev/null" \
  --command-name "recover --output" --prepare "$clean_outputs; rm -rf '$outputs'; sync" \
  "'$dadadev' recover '$tree' --keystream '$work/keystream.ddks' --output '$outputs' --yes > /dev/null" \
  --command-name "rerun --skip-existing" \
  --prepare "$clean_outputs; rm -rf '$outputs'; '$dadadev' recover '$tree' --keystream '$work/keystream.ddks' --yes > /dev/null; sync" \
  "'$dadadev' recover '$tree' --keystream '$work/keystream.ddks' --skip-existing --yes > /dev/null"

echo
python3 - "$work/times.json" "$tree_bytes" "$BARE_GOAL" <<'PY'
import json, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
size, bare_goal = int(sys.argv[2]), float(sys.argv[3])
print(f"Medians over {len(results['recover']['times'])} runs each (min..max in brackets):")
for name in ("recover", "cp -r", "bare"):
    r = results[name]
    print(f"  {name:28} {r['median']:.3f} s [{r['min']:.3f}..{r['max']:.3f}]  {size / r['median'] / 2**20:,.0f} MiB/s")
for name in ("recover, empty folder", "recover, one-block keystream"):
    r = results[name]
    print(f"  {name:28} {r['median']:.3f} s [{r['min']:.3f}..{r['max']:.3f}]")
fixed = results["recover, empty folder"]
recover, cp, bare = (results[name]["median"] for name in ("recover", "cp -r", "bare"))
to_cp, to_bare = recover / cp, recover / bare
print(f"  recover / cp -r: {to_cp:.2f} (goal: below 1) {'met' if to_cp < 1 else 'MISSED'}")
print(f"  recover / bare:  {to_bare:.2f} (goal: at most {bare_goal}) {'met' if to_bare <= bare_goal else 'MISSED'}")
walk = recover - fixed["median"]
print(f"  without the fixed cost ({fixed['median']:.3f} s): recover / cp -r {walk / cp:.2f}, recover / bare {walk / bare:.2f}")
small = results["recover, one-block keystream"]["median"]
print(f"  with a one-block keystream: recover / cp -r {small / cp:.2f}, recover / bare {small / bare:.2f}")
out = results["recover --output"]["median"]
print(f"  recover --output {out:.3f} s: / cp -r {out / cp:.2f} (goal: below 1) {'met' if out < cp else 'MISSED'}, "
      f"/ bare {out / bare:.2f} (goal: at most {bare_goal}) {'met' if out / bare <= bare_goal else 'MISSED'}")
rerun = results["rerun --skip-existing"]["median"]
print(f"  rerun --skip-existing {rerun:.3f} s: / recover {rerun / recover:.3f} (goal: at most 0.05) "
      f"{'met' if rerun / recover <= 0.05 else 'MISSED'}")
PY
