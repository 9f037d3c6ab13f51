#!/usr/bin/env bash
# Peak memory of a run that lists a large tree once and keeps that listing
# for its steps: 1,000,000 empty encrypted files in 4,000 folders.
#
# Usage: bench/listing_memory.sh [BUILD_DIR] [FILES] [recover]
#   BUILD_DIR  a build folder holding bin/dadadev and bin/krelgen
#              (default: build/release of this repository)
#   FILES      encrypted files in the tree (default: 1000000)
#   recover    also time `dadadev recover` over the tree (writes an output
#              for each file)
#
# Timed: `dadadev keystream TREE --keystream K --reference REF --infer`, the
# reference search, the inference and the coverage count over one listing
# (the reference folder holds one file of another name, so nothing is
# derived; the inference reads the empty files' heads). With recover, the
# same sources then the walk. Peak resident memory from /usr/bin/time -v.
# With BASELINE=OTHER/bin/dadadev in the environment, OTHER is measured on
# the same tree too. Goal: under 100 MiB.
set -euo pipefail

readonly SEED=20261218
readonly FOLDERS=4000
readonly RSS_GOAL_MIB=100

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=$(realpath -- "${1:-$repo_root/build/release}")
files=${2:-1000000}
also_recover=${3:-}

dadadev=$build_dir/bin/dadadev
krelgen=$build_dir/bin/krelgen
for program in "$dadadev" "$krelgen"; do
  if [[ ! -x $program ]]; then
    echo "listing_memory: $program not found; build $build_dir first" >&2
    exit 2
  fi
done
for tool in python3 /usr/bin/time; do
  if ! command -v "$tool" > /dev/null; then
    echo "listing_memory: '$tool' is needed (apt-get install -y python3 time)" >&2
    exit 2
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/listing_memory.XXXXXX")
trap 'rm -rf "$work"' EXIT
tree=$work/tree

echo "Making $files empty encrypted files in $FOLDERS folders below $tree ..."
python3 - "$tree" "$files" "$FOLDERS" <<'PY'
import os, sys
tree, files, folders = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for f in range(folders):
    folder = os.path.join(tree, "d%02d" % (f % 40), "folder-%05d" % f)
    os.makedirs(folder, exist_ok=True)
    for i in range(f, files, folders):
        open(os.path.join(folder, "document-%07d.docx.Krel" % i), "wb").close()
PY
mkdir -p "$work/reference"
echo "nothing" > "$work/reference/unrelated.txt"
"$krelgen" text --seed "$SEED" --size 2000 "$work/pair.txt"
"$krelgen" encrypt --seed "$SEED" "$work/pair.txt" "$work/pair.txt.Krel"
"$dadadev" derive "$work/pair.txt" "$work/pair.txt.Krel" --save "$work/keystream.ddks" > "$work/derive.txt" 2>&1 || {
  cat "$work/derive.txt" >&2
  exit 1
}

measure() {
  local name=$1
  shift
  sync
  local status=0
  /usr/bin/time -v "$@" > "$work/$name.out" 2> "$work/$name.time" || status=$?
  if ((status != 0)); then
    echo "$name: exit status $status" >&2
    tail -5 "$work/$name.out" "$work/$name.time" >&2
  fi
  local rss seconds
  rss=$(awk -F': ' '/Maximum resident set size/ { printf "%.1f", $2 / 1024 }' "$work/$name.time")
  seconds=$(awk -F': ' '/Elapsed \(wall clock\)/ { print $2 }' "$work/$name.time")
  echo "$name: peak $rss MiB, $seconds (goal: under $RSS_GOAL_MIB MiB)"
  awk -v rss="$rss" -v goal="$RSS_GOAL_MIB" 'BEGIN { exit !(rss < goal) }' || echo "$name: over the goal" >&2
}

builds=("$dadadev")
[[ -n ${BASELINE:-} ]] && builds+=("$BASELINE")
for build in "${builds[@]}"; do
  echo "$build:"
  measure keystream "$build" keystream "$tree" --keystream "$work/keystream.ddks" --reference "$work/reference" --infer
  if [[ $also_recover == recover ]]; then
    measure recover "$build" recover "$tree" --keystream "$work/keystream.ddks" --reference "$work/reference" --infer --yes
    find "$tree" -type f ! -name '*.Krel' -delete
  fi
done
