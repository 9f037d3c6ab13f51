#!/usr/bin/env bash
# Records what a dadadev program does over many runs, so that two builds can
# be compared file by file: snapshot both, then `diff -r OUT_A OUT_B`.
#
# Usage: bench/behaviour_snapshot.sh DADADEV_PROGRAM CORPUS_DIR OUT_DIR
#   DADADEV_PROGRAM  the dadadev binary to record
#   CORPUS_DIR       the folder bench/infer_corpus.sh filled (one folder per
#                    tree, each with infected/, originals/, manifest.tsv,
#                    tree.conf)
#   OUT_DIR          where the snapshot goes; must not exist or be empty
# Environment:
#   TREES   the trees to run (default: mixed text-heavy large-single mail
#           near-twins compound; binaries and disk-images only when named)
#   TMPDIR  where the scratch copies of the trees go (default: /tmp); keep it
#           the same for two snapshots to be compared, since the walk follows
#           the order the file system lists a folder in
#
# Every run works on a fresh copy of the tree's infected/ folder, made with
# cp -a in a scratch folder and deleted at the end, and records into
# OUT_DIR/TREE/SCENARIO/ (or OUT_DIR/RUN/ for the runs that need no tree):
#   stdout, stderr, status   the program's log, standard error, exit status
#   report.jsonl             the --report, where one is asked for
#   tree.sha256              `sha256  path` of every file of the tree after the
#                            run (inputs and outputs), sorted by path
#   tree.modes               `mode type path` of every entry of the tree
#   output.sha256, output.modes  the same for the --output folder
#   keystream.txt            a saved keystream: its file's SHA-256, then its
#                            suffix and each block's length, origin, evidence
#                            and stored bytes' SHA-256
# Scenarios per tree:
#   keystream-infer            keystream T --infer --save K
#   recover-infer              recover T --infer --yes --report R (default jobs)
#   recover-infer-jobs1/4      the same with --jobs 1 and --jobs 4
#   recover-reference          recover T --reference REF --infer --yes --report R,
#                              REF holding copies of the first three files of
#                              the manifest of at least 1024 bytes
#   recover-pair               recover T --pair CLEAR ENC --yes --report R, the
#                              pair the first file of the manifest of at least
#                              1024 bytes
#   recover-pair-output        the same with --output O
#   recover-keystream-skip-1/2 recover T --keystream K --yes --skip-existing
#                              --report R twice on one copy (K from
#                              keystream-infer)
#   derive                     derive CLEAR ENC --save K2 (relative paths, so
#                              that K2, which names ENC, is the same anywhere)
#   detect-encrypted           detect on every encrypted file, sorted
#   detect-originals           detect on the first ten originals of the manifest
# Then once: help/ (every --help, --version, catalogue) and errors/ (wrong
# command lines and refused inputs, on a few files of the first tree).
#
# Normalised: the scratch folder's absolute path is written @SCRATCH@ and the
# corpus folder's @CORPUS@, in logs, reports and keystream evidence. The logs
# hold no times or rates (checked on build ec71c00); nothing else is changed.
# The default trees take about 70 s on two cores (disk-images about 20 s
# more). The snapshot itself is small (about 7 MB): lists and logs, no
# outputs.
# Exit status: 0 snapshot written, 2 wrong usage or a missing input.
# Needs python3, perl and sha256sum.
set -euo pipefail

readonly DEFAULT_TREES="mixed text-heavy large-single mail near-twins compound"

if [[ $# -ne 3 ]]; then
  echo "Usage: bench/behaviour_snapshot.sh DADADEV_PROGRAM CORPUS_DIR OUT_DIR" >&2
  exit 2
fi
for tool in python3 perl sha256sum; do
  if ! command -v "$tool" > /dev/null; then
    echo "behaviour_snapshot: '$tool' is needed" >&2
    exit 2
  fi
done
if [[ ! -f $1 || ! -x $1 ]]; then
  echo "behaviour_snapshot: $1 is not an executable program" >&2
  exit 2
fi
dadadev=$(realpath -- "$1")
if [[ ! -d $2 ]]; then
  echo "behaviour_snapshot: corpus folder $2 not found (fill it with bench/infer_corpus.sh)" >&2
  exit 2
fi
corpus=$(realpath -- "$2")
out=$3
if [[ -e $out && ! -d $out ]]; then
  echo "behaviour_snapshot: $out exists and is not a folder" >&2
  exit 2
fi
if [[ -d $out && -n $(ls -A -- "$out") ]]; then
  echo "behaviour_snapshot: $out is not empty; give a new folder" >&2
  exit 2
fi
read -r -a trees <<< "${TREES:-$DEFAULT_TREES}"
if [[ ${#trees[@]} -eq 0 ]]; then
  echo "behaviour_snapshot: TREES is empty" >&2
  exit 2
fi
for tree in "${trees[@]}"; do
  for part in infected originals manifest.tsv tree.conf; do
    if [[ ! -e $corpus/$tree/$part ]]; then
      echo "behaviour_snapshot: $corpus/$tree/$part not found" >&2
      exit 2
    fi
  done
done

mkdir -p -- "$out"
out=$(realpath -- "$out")

export LC_ALL=C
umask 022
scratch=$(mktemp -d "${TMPDIR:-/tmp}/behaviour_snapshot.XXXXXX")
scratch=$(realpath -- "$scratch")
trap 'rm -rf "$scratch"' EXIT
export SNAP_SCRATCH=$scratch SNAP_CORPUS=$corpus

# Writes the given files again with the scratch and corpus paths replaced by
# tokens, the longer path first in case one holds the other.
normalise() {
  perl -pi -e '
    BEGIN { @p = sort { length($b->[0]) <=> length($a->[0]) }
              ([$ENV{SNAP_SCRATCH}, "\@SCRATCH\@"], [$ENV{SNAP_CORPUS}, "\@CORPUS\@"]); }
    for my $p (@p) { s/\Q$p->[0]\E/$p->[1]/g }' -- "$@"
}

# run DIR CWD ARGS...: the program with ARGS in CWD, no terminal; its output,
# standard error and status into DIR.
run() {
  local dir=$1 cwd=$2
  shift 2
  mkdir -p -- "$dir"
  local status=0
  (cd -- "$cwd" && exec "$dadadev" "$@") < /dev/null > "$dir/stdout" 2> "$dir/stderr" || status=$?
  echo "$status" > "$dir/status"
  normalise "$dir/stdout" "$dir/stderr"
}

# list FOLDER DIR NAME: NAME.sha256 and NAME.modes of every entry below FOLDER.
list() {
  local folder=$1 dir=$2 name=$3
  (cd -- "$folder" && find . -mindepth 1 -printf '%m %y %P\n' | sort) > "$dir/$name.modes"
  (cd -- "$folder" && find . -type f -printf '%P\0' | sort -z | xargs -0 -r sha256sum --) > "$dir/$name.sha256"
}

# keep_report FILE DIR: the report into DIR, normalised.
keep_report() {
  if [[ -f $1 ]]; then
    cp -- "$1" "$2/report.jsonl"
    normalise "$2/report.jsonl"
    rm -f -- "$1"
  fi
}

# describe_keystream FILE DIR: keystream.txt, a readable account of FILE.
describe_keystream() {
  if [[ ! -f $1 ]]; then
    echo "not saved" > "$2/keystream.txt"
    return
  fi
  python3 - "$1" > "$2/keystream.txt" <<'PY'
import hashlib, os, struct, sys
data = open(sys.argv[1], "rb").read()
print("sha256", hashlib.sha256(data).hexdigest())
print("size", len(data))
print("mode", oct(os.stat(sys.argv[1]).st_mode & 0o7777))
try:
    assert data[:8] == b"\x89DDKS\r\n\x1a"
    version, slen = struct.unpack_from("<II", data, 8)
    pos = 16
    print("version", version)
    print("suffix", data[pos:pos + slen].decode("utf-8", "replace"))
    pos += slen
    (count,) = struct.unpack_from("<I", data, pos)
    pos += 4
    lengths = struct.unpack_from("<%dI" % count, data, pos)
    pos += 4 * count
    origins = []
    for _ in range(count):
        if version >= 2:
            source = data[pos]
            (elen,) = struct.unpack_from("<H", data, pos + 1)
            evidence = data[pos + 3:pos + 3 + elen].decode("utf-8", "replace")
            pos += 3 + elen
        else:
            source, evidence = None, ""
        origins.append((source, evidence))
    scratch, corpus = os.environ["SNAP_SCRATCH"], os.environ["SNAP_CORPUS"]
    for i, (length, (source, evidence)) in enumerate(zip(lengths, origins)):
        stored = data[pos:pos + min(length, 512)]
        pos += len(stored)
        evidence = evidence.replace(scratch, "@SCRATCH@").replace(corpus, "@CORPUS@")
        print("block %d length %d source %s stored %s evidence %s"
              % (i, length, source, hashlib.sha256(stored).hexdigest(), evidence))
    print("trailer", "ok" if len(data) - pos == 32 and
          hashlib.sha256(data[:pos]).digest() == data[pos:] else "WRONG")
except Exception as error:  # an unreadable file is itself worth recording
    print("unreadable:", error)
PY
  normalise "$2/keystream.txt"
}

# fresh TREE: scratch/tree, a new copy of TREE's infected/ folder.
fresh() {
  rm -rf -- "$scratch/tree"
  cp -a -- "$corpus/$1/infected" "$scratch/tree"
}

# picks TREE: the manifest's paths of at least 1024 bytes whose encrypted file
# and original exist, in manifest order.
picks() {
  local tree=$1 suffix=$2
  local path kind padded size source
  while IFS=$'\t' read -r path kind padded size source; do
    [[ $path == \#* || -z $path ]] && continue
    [[ $size =~ ^[0-9]+$ ]] && ((size >= 1024)) || continue
    [[ -f $corpus/$tree/infected/$path$suffix && -f $corpus/$tree/originals/$path ]] || continue
    printf '%s\n' "$path"
  done < "$corpus/$tree/manifest.tsv"
}

# same_outputs A B: whether two scenarios left the same tree, log and report.
same_outputs() {
  local name
  for name in stdout stderr status report.jsonl tree.sha256 tree.modes; do
    cmp -s -- "$1/$name" "$2/$name" || return 1
  done
}

started=$(date +%s)
echo "behaviour_snapshot: $dadadev, trees: ${trees[*]}"

for tree in "${trees[@]}"; do
  tree_started=$(date +%s)
  suffix=$(sed -n 's/^suffix=//p' "$corpus/$tree/tree.conf")
  if [[ -z $suffix ]]; then
    echo "behaviour_snapshot: no suffix= in $corpus/$tree/tree.conf" >&2
    exit 2
  fi
  mapfile -t chosen < <(picks "$tree" "$suffix")
  if [[ ${#chosen[@]} -lt 3 ]]; then
    echo "behaviour_snapshot: $tree has fewer than three files of 1024 bytes or more" >&2
    exit 2
  fi
  dest=$out/$tree
  mkdir -p -- "$dest"
  printf '%s\n' "${chosen[@]:0:3}" > "$dest/reference-files.txt"
  printf 'suffix %s\npair %s\n' "$suffix" "${chosen[0]}" > "$dest/picks.txt"
  T=$scratch/tree K=$scratch/keys/K R=$scratch/report.jsonl
  rm -rf -- "$scratch/keys" && mkdir -p -- "$scratch/keys"

  # 1. The keystream inferred and saved.
  fresh "$tree"
  run "$dest/keystream-infer" "$scratch" keystream "$T" --infer --save "$K"
  describe_keystream "$K" "$dest/keystream-infer"
  list "$T" "$dest/keystream-infer" tree

  # 2, 3. Recovery by inference, at the default number of jobs, 1 and 4.
  for variant in "" 1 4; do
    name=recover-infer${variant:+-jobs$variant}
    fresh "$tree"
    run "$dest/$name" "$scratch" recover "$T" --infer --yes --report "$R" ${variant:+--jobs "$variant"}
    keep_report "$R" "$dest/$name"
    list "$T" "$dest/$name" tree
  done
  for variant in jobs1 jobs4; do
    if ! same_outputs "$dest/recover-infer" "$dest/recover-infer-$variant"; then
      echo "recover-infer-$variant differs from recover-infer" >> "$dest/notes.txt"
    fi
  done

  # 4. With a reference folder of three originals, inference filling the rest.
  rm -rf -- "$scratch/ref"
  for path in "${chosen[@]:0:3}"; do
    mkdir -p -- "$scratch/ref/$(dirname -- "$path")"
    cp -a -- "$corpus/$tree/originals/$path" "$scratch/ref/$path"
  done
  fresh "$tree"
  run "$dest/recover-reference" "$scratch" recover "$T" --reference "$scratch/ref" --infer --yes --report "$R"
  keep_report "$R" "$dest/recover-reference"
  list "$T" "$dest/recover-reference" tree

  # 5. With one known pair, outputs beside the files and below --output.
  rm -rf -- "$scratch/pair" && mkdir -p -- "$scratch/pair"
  clear=$scratch/pair/$(basename -- "${chosen[0]}")
  cp -a -- "$corpus/$tree/originals/${chosen[0]}" "$clear"
  fresh "$tree"
  run "$dest/recover-pair" "$scratch" recover "$T" --pair "$clear" "$T/${chosen[0]}$suffix" --yes --report "$R"
  keep_report "$R" "$dest/recover-pair"
  list "$T" "$dest/recover-pair" tree
  fresh "$tree"
  rm -rf -- "$scratch/out"
  run "$dest/recover-pair-output" "$scratch" recover "$T" --pair "$clear" "$T/${chosen[0]}$suffix" --yes \
    --output "$scratch/out" --report "$R"
  keep_report "$R" "$dest/recover-pair-output"
  list "$T" "$dest/recover-pair-output" tree
  if [[ -d $scratch/out ]]; then
    list "$scratch/out" "$dest/recover-pair-output" output
    rm -rf -- "$scratch/out"
  fi

  # 6. The saved keystream, twice on one copy: the second run skips.
  if [[ -f $K ]]; then
    fresh "$tree"
    for round in 1 2; do
      run "$dest/recover-keystream-skip-$round" "$scratch" recover "$T" --keystream "$K" --yes --skip-existing --report "$R"
      keep_report "$R" "$dest/recover-keystream-skip-$round"
      list "$T" "$dest/recover-keystream-skip-$round" tree
    done
  else
    echo "recover-keystream-skip not run: keystream-infer saved no keystream" >> "$dest/notes.txt"
  fi

  # 7. derive on the pair, relative paths; detect on the encrypted files and
  # on originals.
  fresh "$tree"
  run "$dest/derive" "$scratch" derive "pair/$(basename -- "$clear")" "tree/${chosen[0]}$suffix" --save keys/K2
  describe_keystream "$scratch/keys/K2" "$dest/derive"
  mapfile -t encrypted < <(cd -- "$T" && find . -type f -printf '%P\n' | sort)
  run "$dest/detect-encrypted" "$T" detect "${encrypted[@]}"
  mapfile -t originals < <(grep -v '^#' "$corpus/$tree/manifest.tsv" | cut -f1 | head -n 10)
  run "$dest/detect-originals" "$corpus/$tree/originals" detect "${originals[@]}"

  rm -rf -- "$T" "$scratch/ref" "$scratch/pair" "$scratch/keys"
  echo "  $tree: $(($(date +%s) - tree_started)) s"
done

# Help texts, the version, the catalogue.
help=$out/help
run "$help/main" "$scratch" --help
run "$help/version" "$scratch" --version
run "$help/none" "$scratch"
for command in recover keystream derive detect catalogue; do
  run "$help/$command" "$scratch" "$command" --help
done
run "$help/catalogue-list" "$scratch" catalogue

# Wrong command lines and refused inputs, on a small tree: the first tree's
# three picked files and their pair.
errors=$out/errors
first=${trees[0]}
suffix=$(sed -n 's/^suffix=//p' "$corpus/$first/tree.conf")
mapfile -t chosen < <(picks "$first" "$suffix")
E=$scratch/small
mkdir -p -- "$E" "$scratch/pair" "$scratch/keys"
for path in "${chosen[@]:0:3}"; do
  mkdir -p -- "$E/$(dirname -- "$path")"
  cp -a -- "$corpus/$first/infected/$path$suffix" "$E/$path$suffix"
done
clear=$scratch/pair/$(basename -- "${chosen[0]}")
enc=$E/${chosen[0]}$suffix
cp -a -- "$corpus/$first/originals/${chosen[0]}" "$clear"
mkdir -p -- "$errors"
printf 'tree %s\nfiles %s\n' "$first" "${chosen[*]:0:3}" > "$errors/small-tree.txt"

run "$errors/recover-missing-start" "$scratch" recover "$scratch/no-such-folder" --infer --yes
run "$errors/keystream-missing-start" "$scratch" keystream "$scratch/no-such-folder" --infer
run "$errors/recover-start-is-file" "$scratch" recover "$enc" --infer --yes
run "$errors/recover-jobs-abc" "$scratch" recover "$E" --infer --yes --jobs abc
run "$errors/recover-jobs-0" "$scratch" recover "$E" --infer --yes --jobs 0
run "$errors/recover-jobs-257" "$scratch" recover "$E" --infer --yes --jobs 257
run "$errors/recover-no-source" "$scratch" recover "$E" --yes
run "$errors/recover-no-yes" "$scratch" recover "$E" --pair "$clear" "$enc"
run "$errors/recover-unknown-option" "$scratch" recover "$E" --infer --yes --frobnicate
run "$errors/recover-pair-missing" "$scratch" recover "$E" --pair "$scratch/no-such-file" "$enc" --yes
run "$errors/recover-output-inside-start" "$scratch" recover "$E" --pair "$clear" "$enc" --yes --output "$E/out"
list "$E" "$errors/recover-output-inside-start" tree

# A report that is a symbolic link: whether it is refused and the target kept.
echo "target of the link" > "$scratch/target.txt"
ln -s "$scratch/target.txt" "$scratch/report-link.jsonl"
run "$errors/recover-report-symlink" "$scratch" recover "$E" --pair "$clear" "$enc" --yes --report "$scratch/report-link.jsonl"
{
  sha256sum -- "$scratch/target.txt"
  if [[ -L $scratch/report-link.jsonl ]]; then echo "report-link.jsonl still a link"; else echo "report-link.jsonl replaced"; fi
} > "$errors/recover-report-symlink/target.txt"
normalise "$errors/recover-report-symlink/target.txt"
list "$E" "$errors/recover-report-symlink" tree

# A keystream file that is not one, and one cut short.
echo "not a keystream" > "$scratch/keys/bogus"
run "$errors/recover-keystream-bogus" "$scratch" recover "$E" --keystream "$scratch/keys/bogus" --yes
run "$errors/derive-save" "$scratch" derive "$clear" "$enc" --save "$scratch/keys/good"
if [[ -f $scratch/keys/good ]]; then
  head -c -1 "$scratch/keys/good" > "$scratch/keys/short"
  run "$errors/recover-keystream-short" "$scratch" recover "$E" --keystream "$scratch/keys/short" --yes
fi
run "$errors/derive-missing" "$scratch" derive "$scratch/no-such-file" "$enc"
run "$errors/derive-folder" "$scratch" derive "$scratch/pair" "$enc"
ln -s "$scratch/target.txt" "$scratch/keys/link"
run "$errors/derive-save-symlink" "$scratch" derive "$clear" "$enc" --save "$scratch/keys/link"
sha256sum -- "$scratch/target.txt" > "$errors/derive-save-symlink/target.txt"
normalise "$errors/derive-save-symlink/target.txt"
run "$errors/derive-save-over-pair" "$scratch" derive "$clear" "$enc" --save "$enc"
run "$errors/derive-mismatched" "$scratch" derive "$clear" "$E/${chosen[1]}$suffix"
run "$errors/detect-missing" "$scratch" detect "$scratch/no-such-file" "$enc"
run "$errors/detect-none" "$scratch" detect
run "$errors/unknown-command" "$scratch" frobnicate

echo "behaviour_snapshot: written to $out in $(($(date +%s) - started)) s"
