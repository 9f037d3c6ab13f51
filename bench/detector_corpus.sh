#!/usr/bin/env bash
# How well `dadadev detect` tells Krel-encrypted files from cleartext ones, on
# a corpus of real files of the formats in the signature table
# (dadadev/src/formats/file_signatures.cpp).
#
# Usage: bench/detector_corpus.sh [BUILD_DIR]
#   BUILD_DIR  a build folder holding bin/dadadev and bin/krelgen
#              (default: build/release of this repository)
# Environment:
#   SEARCH_ROOTS   folders searched for real files (default: /usr /opt /var /root)
#   PER_FORMAT     at most this many files per format (default: 200)
#   MIN_PER_FORMAT formats with fewer real files are topped up to this many
#                  with files made here by the machine's own tools (default: 30)
#
# For every format the machine has files of (found by extension and confirmed
# by `file`), or that a tool here can write, the corpus holds:
#   enc/FORMAT/N.EXT.Krel    the file encrypted with krelgen (one fixed seed)
#   clear/FORMAT/N.EXT.Krel  the file unchanged, under an encrypted file's name
#   clear/FORMAT/N.EXT       the same file (a hard link), under its own name
# and the script reports per format:
#   (a) encrypted files of 512 bytes or more judged encrypted;
#   (b) cleartext files judged cleartext when their true extension is
#       expected (the name without ".Krel" gives it, as in a recovery);
#   and how many cleartext files the entropy test alone would have taken for
#   encrypted ones: the compressed formats, which only the signature test
#   can keep from being misjudged.
# The goal is 100% on (a) and (b) for every format. Misjudged files are listed
# with the file they came from.
#
# Files are made only for formats with fewer than MIN_PER_FORMAT real files,
# with whichever of these tools are installed: convert (ImageMagick) for
# pictures, from the machine's PNG files; ps2pdf, from its PostScript files;
# gzip, bzip2, xz, zstd, lz4, lzip, 7zz, zip and tar, from its files of any
# kind; flac, oggenc and lame, from its wave files and waves written by
# python3; python3 for SQLite databases. Class files are not made but taken
# out of the machine's Java archives; the report counts them as made.
#
# The detector reads the first 4096 bytes of a file and its size, nothing
# else, so each corpus file is the first 64 KiB of its source: same head, same
# side of the 512-byte limit. Identical copies of a file are kept once. The
# corpus lives in a temporary folder, removed at the end. Exit status: 0 when
# every file was judged right, 1 otherwise, 2 on wrong usage.
set -euo pipefail

readonly KREL_SEED=20240611
readonly SAMPLE_SEED=7
readonly HEAD_BYTES=65536
readonly MAX_SOURCE_BYTES=$((64 * 1024 * 1024))

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=$(realpath -- "${1:-$repo_root/build/release}")
per_format=${PER_FORMAT:-200}
min_per_format=${MIN_PER_FORMAT:-30}
read -r -a search_roots <<< "${SEARCH_ROOTS:-/usr /opt /var /root}"
table=$repo_root/dadadev/src/formats/file_signatures.cpp

dadadev=$build_dir/bin/dadadev
krelgen=$build_dir/bin/krelgen
for program in "$dadadev" "$krelgen"; do
  if [[ ! -x $program ]]; then
    echo "detector_corpus: $program not found; build $build_dir first" >&2
    exit 2
  fi
done
for tool in file python3; do
  if ! command -v "$tool" > /dev/null; then
    echo "detector_corpus: '$tool' is needed (apt-get install -y $tool)" >&2
    exit 2
  fi
done
if ! [[ $per_format =~ ^[1-9][0-9]*$ && $min_per_format =~ ^[0-9]+$ ]]; then
  echo "detector_corpus: PER_FORMAT and MIN_PER_FORMAT must be numbers" >&2
  exit 2
fi
if ((min_per_format > per_format)); then min_per_format=$per_format; fi

work=$(mktemp -d "${TMPDIR:-/tmp}/detector_corpus.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/enc" "$work/clear" "$work/made" "$work/lists"
manifest=$work/manifest.tsv  # format, corpus id, extension, size, origin
: > "$manifest"

has_tool() { command -v "$1" > /dev/null; }

# Lines of standard input in an order drawn from SAMPLE_SEED: the same
# sample on every run over the same files.
shuffled() { awk -v seed="$SAMPLE_SEED" 'BEGIN { srand(seed) } { printf "%.9f\t%s\n", rand(), $0 }' | sort -t$'\t' -k1,1 | cut -f2-; }

# --- The formats ------------------------------------------------------------
# label; corpus extension; path pattern (extended regex, on the lower-case
# path); what `file -b` says of a genuine one (extended regex); maker of
# extra files ("-" for none)
formats=$(cat <<'EOF'
png;png;\.png$;^PNG image data;picture
jpeg;jpg;\.jpe?g$;^JPEG image data;picture
gif;gif;\.gif$;^GIF image data;picture
bmp;bmp;\.bmp$;^PC bitmap;picture
tiff;tif;\.tiff?$;^TIFF image data;picture
webp;webp;\.webp$;Web/P image;picture
heif;heic;\.hei[cf]$;HEIF Image;picture
avif;avif;\.avif$;AVIF Image;picture
icon;ico;\.ico$;^MS Windows icon resource;picture
cursor;cur;\.cur$;^MS Windows cursor resource;-
photoshop;psd;\.psd$;^Adobe Photoshop Image;picture
dds;dds;\.dds$;DirectDraw [Ss]urface;picture
jpeg2000;jp2;\.jp2$;^JPEG 2000 (image|Part);picture
j2k-codestream;j2k;\.j2[kc]$;^JPEG 2000 codestream;picture
postscript;ps;\.ps$;^PostScript document;-
pdf;pdf;\.pdf$;^PDF document;pdf
eps;eps;\.eps$;^PostScript document.*EPS;picture
gzip;gz;\.(gz|tgz|svgz)$;^gzip compressed data;compressed
bzip2;bz2;\.(bz2|tbz2?)$;^bzip2 compressed data;compressed
xz;xz;\.(xz|txz)$;^XZ compressed data;compressed
zstd;zst;\.(zst|tzst)$;^Zstandard compressed data;compressed
lz4;lz4;\.lz4$;^LZ4 compressed data;compressed
lzip;lz;\.lz$;^lzip compressed data;compressed
7z;7z;\.7z$;^7-zip archive data;archive
zip;zip;\.zip$;^Zip archive data;archive
jar;jar;\.jar$;^(Java archive data|Zip archive data);-
wheel;whl;\.whl$;^Zip archive data;-
tar;tar;\.tar$;tar archive;archive
deb;deb;\.deb$;^Debian binary package;-
ar-library;a;\.a$;^current ar archive;-
elf-shared;so;\.so(\.[0-9]+)*$;^ELF .*shared object;-
elf-program;elf;^/usr/s?bin/[^./]+$;^ELF ;-
elf-object;o;\.o$;^ELF .*relocatable;-
elf-module;ko;\.ko$;^ELF .*relocatable;-
pe-program;exe;\.exe$;^PE32;-
pe-library;dll;\.dll$;^PE32;-
java-class;class;\.class$;^compiled Java class data;class
sqlite;sqlite;\.(sqlite3?|db)$;^SQLite 3\.x database;sqlite
ole2;doc;\.(doc|xls|ppt|msi)$;^Composite Document File V2;-
wave;wav;\.wav$;WAVE audio;wave
aiff;aif;\.aif[fc]?$;AIFF(-C)? audio;-
mp3;mp3;\.mp3$;(MPEG ADTS, layer III|Audio file with ID3);audio
flac;flac;\.flac$;^FLAC audio;audio
ogg;ogg;\.og[ga]$;^Ogg data;audio
truetype;ttf;\.ttf$;^TrueType Font data;-
opentype;otf;\.otf$;^OpenType font data;-
woff;woff;\.woff$;^Web Open Font Format,;-
woff2;woff2;\.woff2$;^Web Open Font Format \(Version 2\);-
EOF
)

# --- Makers of extra files --------------------------------------------------
# Each writes up to COUNT files of extension EXT into DIR, from real files of
# this machine where it needs a source, and prints one line per file made:
# its path, a tab, what it was made from. Sources that a tool refuses are
# passed over.

sources_of() { cut -f2 "$work/lists/$1.found" 2>/dev/null || true; }

make_picture() {
  local ext=$1 count=$2 dir=$3 made=0 i=0 source options
  has_tool convert || return 0
  while IFS= read -r source && ((made < count)); do
    ((++i))
    local out=$dir/m$i.$ext
    # A variety of codings and options. Sources are scaled up as well as down:
    # small icons would give files under 512 bytes, which test (a) leaves out.
    case $ext in
      jpg)
        options=(-resize 320x320 -quality $((40 + i * 7 % 55)))
        if ((i % 3 == 0)); then options+=(-interlace Plane); fi ;;
      bmp)
        options=(-resize 128x128)
        if ((i % 2)); then out=BMP3:$out; fi ;;
      tif) local codings=(None LZW Zip JPEG PackBits); options=(-resize 256x256 -compress "${codings[i % 5]}") ;;
      webp)
        options=(-resize 256x256 -quality $((50 + i % 50)))
        if ((i % 4 == 0)); then options+=(-define webp:lossless=true); fi ;;
      heic | avif) options=(-resize 256x256 -quality $((40 + i % 50))) ;;
      ico | cur)
        options=(-resize 64x64)
        if ((i % 2)); then options+=(-define 'icon:auto-resize=16,32,48'); fi ;;
      eps) options=(-resize 128x128); out=EPS2:$out ;;
      *) options=(-resize 256x256) ;;
    esac
    if timeout 60 convert "${source}[0]" "${options[@]}" "$out" 2> /dev/null && [[ -s ${out#*:} ]]; then
      printf '%s\tmade with convert from %s\n' "${out#*:}" "$source"
      ((++made))
    else
      rm -f "${out#*:}"
    fi
  done < <(sources_of png)
}

# Sources to compress: real files of many kinds and sizes.
compress_sources() {
  awk -F'\t' '$1 >= 64 && $1 <= 1048576 { print $2 }' "$work/lists/all" | shuffled | awk 'NR <= 2000'
}

make_compressed() {
  local ext=$1 count=$2 dir=$3 made=0 i=0 source command
  case $ext in
    gz) command=gzip ;; bz2) command=bzip2 ;; xz) command=xz ;; zst) command=zstd ;;
    lz4) command=lz4 ;; lz) command=lzip ;; *) return 0 ;;
  esac
  has_tool "$command" || return 0
  while IFS= read -r source && ((made < count)); do
    ((++i))
    local out=$dir/m$i.$ext level=$((1 + i % 9))
    case $ext in
      zst) zstd -q -c -"$level" "$source" > "$out" 2> /dev/null ;;
      lz4) lz4 -q -c -"$level" "$source" > "$out" 2> /dev/null ;;
      *) "$command" -c -"$level" "$source" > "$out" 2> /dev/null ;;
    esac || { rm -f "$out"; continue; }
    printf '%s\tmade with %s -%d from %s\n' "$out" "$command" "$level" "$source"
    ((++made))
  done < <(compress_sources)
}

make_archive() {
  local ext=$1 count=$2 dir=$3 made=0 i=0
  local -a sources
  mapfile -t sources < <(compress_sources)
  for ((i = 0; made < count && i + 5 <= ${#sources[@]}; i += 5)); do
    local out=$dir/m$i.$ext members=("${sources[@]:i:1 + i % 4}")
    case $ext in
      7z) has_tool 7zz || return 0; 7zz a -bso0 -bsp0 -bse0 "$out" "${members[@]}" > /dev/null 2>&1 ;;
      zip) has_tool zip || return 0; zip -q -j "$out" "${members[@]}" 2> /dev/null ;;
      tar) tar -cf "$out" --absolute-names "${members[@]}" 2> /dev/null ;;
      *) return 0 ;;
    esac || { rm -f "$out"; continue; }
    printf '%s\tmade with %s from %d file(s) such as %s\n' "$out" "$ext" "${#members[@]}" "${members[0]}"
    ((++made))
  done
}

make_pdf() {
  local ext=$1 count=$2 dir=$3 made=0 i=0 source
  has_tool ps2pdf || return 0
  while IFS= read -r source && ((made < count)); do
    ((++i))
    local out=$dir/m$i.pdf
    if timeout 60 ps2pdf "$source" "$out" > /dev/null 2>&1 && [[ -s $out ]]; then
      printf '%s\tmade with ps2pdf from %s\n' "$out" "$source"
      ((++made))
    else
      rm -f "$out"
    fi
  done < <(sources_of postscript)
}

make_wave() {
  local ext=$1 count=$2 dir=$3
  python3 - "$count" "$dir" <<'PY'
import math, random, sys, wave
count, folder = int(sys.argv[1]), sys.argv[2]
rng = random.Random(11)
for i in range(count):
    rate = rng.choice([8000, 11025, 22050, 44100, 48000])
    channels, width = rng.choice([1, 2]), rng.choice([1, 2, 3])
    frames = int(rate * rng.uniform(0.05, 2.0))
    tones = [rng.uniform(80, 4000) for _ in range(rng.randint(1, 4))]
    noise = rng.uniform(0.0, 0.3)
    top = (1 << (8 * width - 1)) - 1
    data = bytearray()
    for n in range(frames):
        v = sum(math.sin(2 * math.pi * f * n / rate) for f in tones) / len(tones)
        v = max(-1.0, min(1.0, 0.8 * v + noise * rng.uniform(-1, 1)))
        sample = int(v * top)
        packed = (sample + 128).to_bytes(1, "little") if width == 1 else sample.to_bytes(width, "little", signed=True)
        data += packed * channels
    path = f"{folder}/m{i}.wav"
    with wave.open(path, "wb") as out:
        out.setnchannels(channels)
        out.setsampwidth(width)
        out.setframerate(rate)
        out.writeframes(bytes(data))
    print(f"{path}\tmade with python3 wave: {rate} Hz, {channels} channel(s), {8 * width} bit")
PY
}

# Encoded audio from the machine's wave files and, if those are few, from
# made ones (at least one per file wanted).
make_audio() {
  local ext=$1 count=$2 dir=$3 made=0 i=0 source
  local -a sources
  mapfile -t sources < <(sources_of wave; cut -f1 "$work/lists/wave.made" 2>/dev/null || true)
  for source in "${sources[@]}"; do
    ((made < count)) || break
    ((++i))
    local out=$dir/m$i.$ext
    case $ext in
      flac) has_tool flac || return 0; flac -s -f -"$((i % 9))" -o "$out" "$source" 2> /dev/null ;;
      ogg) has_tool oggenc || return 0; oggenc -Q -q "$((i % 10))" -o "$out" "$source" 2> /dev/null ;;
      mp3) has_tool lame || return 0; lame --quiet -V "$((i % 10))" "$source" "$out" 2> /dev/null ;;
      *) return 0 ;;
    esac || { rm -f "$out"; continue; }
    [[ -s $out ]] || { rm -f "$out"; continue; }
    printf '%s\tmade with %s from %s\n' "$out" "$ext" "$source"
    ((++made))
  done
}

# Class files taken out of the machine's Java archives: real files, kept with
# the archive they came from.
make_class() {
  local ext=$1 count=$2 dir=$3
  sources_of jar | python3 -c '
import sys, zipfile
count, folder = int(sys.argv[1]), sys.argv[2]
made = 0
for jar in sys.stdin.read().split("\n"):
    if not jar or made >= count: continue
    try:
        with zipfile.ZipFile(jar) as z:
            for name in z.namelist():
                if name.endswith(".class") and made < count:
                    path = f"{folder}/m{made}.class"
                    with open(path, "wb") as out: out.write(z.read(name))
                    print(f"{path}\ttaken out of {jar}: {name}")
                    made += 1
                    break
    except Exception:
        pass
' "$count" "$dir"
}

make_sqlite() {
  local ext=$1 count=$2 dir=$3
  python3 - "$count" "$dir" <<'PY'
import random, sqlite3, sys
count, folder = int(sys.argv[1]), sys.argv[2]
rng = random.Random(5)
for i in range(count):
    page = rng.choice([512, 1024, 2048, 4096, 8192, 16384, 32768, 65536])
    path = f"{folder}/m{i}.sqlite"
    db = sqlite3.connect(path)
    db.execute(f"PRAGMA page_size = {page}")
    if i % 3 == 0: db.execute("PRAGMA journal_mode = WAL")
    db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, blob BLOB)")
    db.executemany("INSERT INTO t (name, blob) VALUES (?, ?)",
                   [(f"row {n}", rng.randbytes(rng.randint(0, 200))) for n in range(rng.randint(0, 500))])
    db.commit()
    if i % 3 == 0: db.execute("PRAGMA journal_mode = DELETE")
    db.close()
    print(f"{path}\tmade with python3 sqlite3: page size {page}")
PY
}

# --- Building the corpus ----------------------------------------------------

# Adds files to the corpus of one format. Standard input: "path<TAB>origin"
# lines. Keeps those that `file` confirms and that are not identical to one
# already there, at most LIMIT, in a seeded random order when SHUFFLE is 1;
# writes the cut copies, their links and manifest lines, queues the copies for
# encryption and prints how many it added.
cat > "$work/add.py" <<'PY'
import hashlib, os, random, re, subprocess, sys
work, label, ext, genuine, kind, limit, shuffle, seed, head_bytes = sys.argv[1:]
limit, head_bytes = int(limit), int(head_bytes)
lines = [l.split("\t", 1) for l in sys.stdin.read().split("\n") if l]
if shuffle == "1":
    random.Random(int(seed)).shuffle(lines)
    lines = lines[: 4 * limit]
digests_path = f"{work}/digests/{label}"
digests = set(open(digests_path).read().split()) if os.path.exists(digests_path) else set()
described = subprocess.run(["file", "-b", "-N", "-f", "-"], input="\n".join(l[0] for l in lines) + "\n",
                           capture_output=True, text=True, errors="replace").stdout.split("\n")
added = 0
with open(f"{work}/manifest.tsv", "a") as manifest, open(f"{work}/encrypt.list", "a") as queue, \
     open(digests_path, "a") as digest_file:
    for (path, origin), description in zip(lines, described):
        if added >= limit: break
        if not re.search(genuine, description): continue
        try:
            with open(path, "rb") as source: head = source.read(head_bytes)
        except OSError:
            continue
        digest = hashlib.md5(head).hexdigest()
        if digest in digests: continue
        digests.add(digest)
        digest_file.write(digest + "\n")
        corpus_id = f"{kind}{len(digests)}"
        clear = f"{work}/clear/{label}/{corpus_id}.{ext}"
        with open(clear, "wb") as out: out.write(head)
        os.link(clear, clear + ".Krel")
        queue.write(f"{clear}\n{work}/enc/{label}/{corpus_id}.{ext}.Krel\n")
        manifest.write(f"{label}\t{corpus_id}\t{ext}\t{len(head)}\t{origin.strip()}\n")
        added += 1
print(added)
PY
add_to_corpus() {  # LABEL EXT GENUINE KIND LIMIT SHUFFLE < "path<TAB>origin" lines
  python3 "$work/add.py" "$work" "$@" "$SAMPLE_SEED" "$HEAD_BYTES"
}

echo "Listing the files under ${search_roots[*]} ..."
find "${search_roots[@]}" -xdev -type f -size +0 -size -$((MAX_SOURCE_BYTES / 1024))k -readable \
  -printf '%s\t%p\n' 2> /dev/null > "$work/lists/all" || true
mkdir -p "$work/digests" "$work/candidates"
: > "$work/encrypt.list"

# Candidates of every format by name, in one pass over the listing.
sed -n 's/^\([^;]*\);[^;]*;\([^;]*\);.*/\1\t\2/p' <<< "$formats" > "$work/patterns.tsv"
awk -F'\t' -v patterns="$work/patterns.tsv" -v out="$work/candidates" '
  BEGIN { while ((getline line < patterns) > 0) { split(line, f, "\t"); label[++n] = f[1]; re[n] = f[2] } }
  { path = tolower($2); for (i = 1; i <= n; ++i) if (path ~ re[i]) print $2 "\t" $2 > (out "/" label[i]) }
' "$work/lists/all"

covered_by_table() { grep -qF "\".$1\"" "$table"; }

skipped=()
while IFS=';' read -r label ext _ genuine maker; do
  if ! covered_by_table "$ext"; then
    skipped+=("$label (.$ext): not in the signature table")
    continue
  fi
  mkdir -p "$work/clear/$label" "$work/enc/$label" "$work/made/$label"
  touch "$work/candidates/$label"
  started=$EPOCHREALTIME
  found=$(add_to_corpus "$label" "$ext" "$genuine" f "$per_format" 1 < "$work/candidates/$label")
  # The real files kept, for the makers that work from them.
  awk -F'\t' -v l="$label" '$1 == l && substr($2, 1, 1) == "f" { print "found\t" $5 }' "$work/manifest.tsv" \
    > "$work/lists/$label.found"
  made=0
  if ((found < min_per_format)) && [[ $maker != - ]]; then
    "make_$maker" "$ext" $((min_per_format - found)) "$work/made/$label" > "$work/lists/$label.made" || true
    made=$(add_to_corpus "$label" "$ext" "$genuine" m $((min_per_format - found)) 0 < "$work/lists/$label.made")
  fi
  if ((found + made == 0)); then
    skipped+=("$label (.$ext): no file on this machine and no tool here to make one")
  fi
  printf '  %-15s %4d found, %3d made (%s s)\n' "$label" "$found" "$made" \
    "$(awk -v a="${started/,/.}" -v b="${EPOCHREALTIME/,/.}" 'BEGIN { printf "%.1f", b - a }')"
done <<< "$formats"

echo "Encrypting $(($(wc -l < "$work/encrypt.list") / 2)) files with krelgen ..."
xargs -d '\n' -n 2 -P 2 -a "$work/encrypt.list" "$krelgen" encrypt --seed "$KREL_SEED"

# --- Judging ----------------------------------------------------------------

judge() {  # prints "verdict<TAB>path" for every file given on standard input
  xargs -r -d '\n' "$dadadev" detect | sed -E 's/^(encrypted|cleartext): /\1\t/'
}
# A file that cannot be read is reported by detect and counted as misjudged.
(cd "$work" && find enc -name '*.Krel' | judge) > "$work/enc.verdicts" || true
(cd "$work" && find clear -name '*.Krel' | judge) > "$work/clear.verdicts" || true
(cd "$work" && find clear -type f ! -name '*.Krel' | judge) > "$work/plain.verdicts" || true

echo
printf 'Corpus: %d files; krelgen seed %d; each file cut to its first %d bytes.\n' \
  "$(wc -l < "$manifest")" "$KREL_SEED" "$HEAD_BYTES"
echo "(a) encrypted N.EXT.Krel of 512 bytes or more judged encrypted (detect, no --expect)"
echo "(b) cleartext judged cleartext with its true extension expected (N.EXT.Krel, cleartext content)"
echo "entropy only: cleartext files whose head alone (no signature test) looks encrypted"
echo
status=0
awk -F'\t' -v enc="$work/enc.verdicts" -v clear="$work/clear.verdicts" -v plain="$work/plain.verdicts" \
    -v misjudged="$work/misjudged.txt" '
  function key(path) { sub(/\.Krel$/, "", path); sub(/^(enc|clear)\//, "", path); return path }
  BEGIN {
    while ((getline line < enc) > 0) { split(line, f, "\t"); e[key(f[2])] = f[1] }
    while ((getline line < clear) > 0) { split(line, f, "\t"); c[key(f[2])] = f[1] }
    while ((getline line < plain) > 0) { split(line, f, "\t"); p[key(f[2])] = f[1] }
    printf "%-15s %-6s %5s %5s | %-17s | %-17s | %-13s\n", "format", "ext", "found", "made",
           "(a) enc->enc", "(b) clear->clear", "entropy only"
  }
  {
    label = $1; k = label "/" $2 "." $3
    if (!(label in order)) { order[label] = ++formats; name[formats] = label; ext[label] = $3 }
    if (substr($2, 1, 1) == "f") found[label]++; else made[label]++
    if ($4 >= 512) {
      a_n[label]++
      if (e[k] == "encrypted") a_ok[label]++
      else printf "(a) %s: %s.Krel (%d bytes) judged %s; from %s\n", label, k, $4, e[k] == "" ? "nothing" : e[k], $5 > misjudged
    }
    b_n[label]++
    if (c[k] == "cleartext") b_ok[label]++
    else printf "(b) %s: %s (%d bytes) judged %s; from %s\n", label, k, $4, c[k] == "" ? "nothing" : c[k], $5 > misjudged
    if (p[k] == "encrypted") high[label]++
  }
  function share(ok, n) { return n ? sprintf("%4d/%-4d %6.1f%%", ok, n, 100 * ok / n) : sprintf("%-17s", "   -") }
  END {
    for (i = 1; i <= formats; ++i) {
      l = name[i]
      printf "%-15s %-6s %5d %5d | %s | %s | %4d/%-4d%s\n", l, "." ext[l], found[l], made[l],
             share(a_ok[l] + 0, a_n[l] + 0), share(b_ok[l] + 0, b_n[l] + 0), high[l] + 0, b_n[l],
             high[l] ? " *" : ""
      ta += a_ok[l]; tan += a_n[l]; tb += b_ok[l]; tbn += b_n[l]
    }
    printf "%-15s %-6s %5s %5s | %s | %s |\n", "all", "", "", "", share(ta, tan), share(tb, tbn)
    print "* a compressed format here: without the signature test some of its cleartext files would be misjudged"
  }' "$manifest"
touch "$work/misjudged.txt"
echo
if [[ -s $work/misjudged.txt ]]; then
  echo "Misjudged files:"
  sed 's/^/  /' "$work/misjudged.txt"
  status=1
else
  echo "Misjudged files: none."
fi
if ((${#skipped[@]})); then
  echo
  echo "Formats left out:"
  printf '  %s\n' "${skipped[@]}"
fi
exit "$status"
