#!/usr/bin/env bash
# Speed of `dadadev detect` over many small files, beside `cat` of the same
# files as the cost of merely opening and reading them.
#
# Usage: bench/detector_speed.sh [BUILD_DIR] [RUNS]
#   BUILD_DIR  a build folder holding bin/dadadev and bin/krelgen
#              (default: build/release of this repository)
#   RUNS       measured runs of each command (default: 10)
#
# The tree: 10,000 files of 2 to 8 KiB in 100 folders, half readable text
# and half random bytes, all named N.txt.Krel or N.bin.Krel, so that detect
# runs both its signature test and its entropy test on each. Both commands
# get the whole list through xargs, in as few invocations as the argument
# limit allows, and write to /dev/null; the files are read from the page
# cache (warm-up runs first). Times are hyperfine's medians.
# Needs hyperfine and python3 (to make the tree and read hyperfine's results).
set -euo pipefail

readonly FILES=10000
readonly FOLDERS=100

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=$(realpath -- "${1:-$repo_root/build/release}")
runs=${2:-10}

dadadev=$build_dir/bin/dadadev
if [[ ! -x $dadadev ]]; then
  echo "detector_speed: $dadadev not found; build $build_dir first" >&2
  exit 2
fi
for tool in hyperfine python3; do
  if ! command -v "$tool" > /dev/null; then
    echo "detector_speed: '$tool' is needed (apt-get install -y $tool)" >&2
    exit 2
  fi
done
if ! [[ $runs =~ ^[1-9][0-9]*$ ]]; then
  echo "detector_speed: RUNS must be a positive number, not '$runs'" >&2
  exit 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/detector_speed.XXXXXX")
trap 'rm -rf "$work"' EXIT
tree=$work/tree
list=$work/files.txt

echo "Making $FILES files in $tree ..."
python3 - "$tree" "$FILES" "$FOLDERS" <<'PY'
import os, random, sys
tree, files, folders = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(2024)
words = [w.encode() for w in "the report of budget meeting notes and project plan for draft final review".split()]
for i in range(files):
    folder = os.path.join(tree, f"d{i % folders:03}")
    os.makedirs(folder, exist_ok=True)
    size = rng.randint(2048, 8192)
    if i % 2:
        data = rng.randbytes(size)
        name = f"{i:05}.bin.Krel"
    else:
        text = bytearray()
        while len(text) < size:
            text += rng.choice(words) + (b"\n" if rng.random() < 0.1 else b" ")
        data = bytes(text[:size])
        name = f"{i:05}.txt.Krel"
    with open(os.path.join(folder, name), "wb") as out:
        out.write(data)
PY
find "$tree" -type f -name '*.Krel' | sort > "$list"
count=$(wc -l < "$list")
total_bytes=$(du -sb --apparent-size "$tree" | cut -f1)
invocations=$(xargs -d '\n' -a "$list" sh -c 'echo $#' sh | wc -l)
echo "$count files, $total_bytes bytes; xargs runs each command $invocations time(s)."

# Every file is judged exactly once.
xargs -d '\n' -a "$list" "$dadadev" detect > "$work/verdicts.txt"
judged=$(grep -cE '^(encrypted|cleartext): ' "$work/verdicts.txt" || true)
if [[ $judged != "$count" ]]; then
  echo "detector_speed: detect judged $judged of $count files" >&2
  exit 1
fi
printf 'Verdicts: %s encrypted, %s cleartext.\n\n' \
  "$(grep -c '^encrypted: ' "$work/verdicts.txt" || true)" "$(grep -c '^cleartext: ' "$work/verdicts.txt" || true)"

hyperfine --style basic --warmup 2 --runs "$runs" --export-json "$work/times.json" \
  --command-name detect "xargs -d '\\n' -a '$list' '$dadadev' detect > /dev/null" \
  --command-name cat "xargs -d '\\n' -a '$list' cat > /dev/null"

echo
python3 - "$work/times.json" "$count" <<'PY'
import json, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
files = int(sys.argv[2])
detect, cat = results["detect"], results["cat"]
print(f"Medians over {len(detect['times'])} runs each (min..max in brackets):")
for name, r in (("detect", detect), ("cat", cat)):
    print(f"  {name:6} {r['median']:.3f} s [{r['min']:.3f}..{r['max']:.3f}]  "
          f"{files / r['median']:,.0f} files/s")
print(f"  detect time / cat time: {detect['median'] / cat['median']:.2f}")
PY
