#!/usr/bin/env bash
# Peak memory of loading a large saved keystream (bin/keystream_load, the
# load alone), against the file's size.
#
# Usage: bench/keystream_load_memory.sh [LOADER] [MIB] [BASELINE_LOADER]
#   LOADER           the program (default: build/release/bin/keystream_load)
#   MIB              the file's size, about (default: 512): version 2, every
#                    block's evidence 65535 bytes long, so that what it holds
#                    is as large as the file
#   BASELINE_LOADER  another build's loader, measured the same way
#
# The file is made in a temporary folder, removed at the end. Loading reads it
# a block at a time: the peak should stay near the file's size (the evidence
# is kept), not twice it. Needs /usr/bin/time (Debian package `time`) and
# python3.
set -euo pipefail

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dadadev=${1:-$repo_root/build/release/bin/keystream_load}
mib=${2:-512}
baseline=${3:-}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$work/large.keystream" "$mib" <<'PY'
import hashlib, struct, sys
path, mib = sys.argv[1], int(sys.argv[2])
evidence = 65535
count = max(1, mib * 1024 * 1024 // (3 + evidence + 512 + 4))
suffix = b".Krel"
h = hashlib.sha256()
with open(path, "wb") as out:
    def put(b):
        h.update(b)
        out.write(b)
    put(b"\x89DDKS\r\n\x1a" + struct.pack("<I", 2) + struct.pack("<I", len(suffix)) + suffix)
    put(struct.pack("<I", count) + struct.pack("<I", 512) * count)
    text = b"e" * evidence
    for _ in range(count):
        put(b"\x03" + struct.pack("<H", evidence) + text)
    cycle = bytes(range(256)) * 2
    for _ in range(count):
        put(cycle)
    out.write(h.digest())
PY

size=$(stat -c %s "$work/large.keystream")
measure() {
  local program=$1 log=$work/time.log
  /usr/bin/time -v -o "$log" "$program" "$work/large.keystream" >/dev/null
  awk '/Maximum resident set size/ {print $NF * 1024}' "$log"
}

echo "file: $((size / 1024 / 1024)) MiB"
peak=$(measure "$dadadev")
echo "peak: $((peak / 1024 / 1024)) MiB, $(awk -v p="$peak" -v s="$size" 'BEGIN {printf "%.2f", p / s}') x the file"
if [[ -n $baseline ]]; then
  base=$(measure "$baseline")
  echo "baseline peak: $((base / 1024 / 1024)) MiB, $(awk -v p="$base" -v s="$size" 'BEGIN {printf "%.2f", p / s}') x the file"
fi
