#!/usr/bin/env bash
# Scores keystream inference on the trees of bench/infer_corpus.sh: how much
# of each infection it works out, whether anything it writes under a complete
# name is wrong, how long it takes beside reading the files, and its memory.
#
# Usage: bench/infer_score.sh BUILD_DIR WORK_DIR
#   BUILD_DIR  a build folder holding bin/dadadev and bin/keystream_truth
#   WORK_DIR   the folder infer_corpus.sh filled
# Environment:
#   TREES      the trees to score (default: every tree of WORK_DIR, in the
#              order mixed, binaries, text-heavy, large-single, mail, near-twins,
#              disk-images, compound, photos)
#   RUNS       hyperfine's measured runs per command (default: 3)
#
# For each tree, into WORK_DIR/NAME/score/:
#   1. `dadadev keystream infected --infer --save inferred.ddks` (no suffix
#      given: the program finds it), under /usr/bin/time -v;
#   2. keystream_truth compares every saved block with the infection's own
#      cycle (the tree's seed) and counts the chunks exact, wrong and absent;
#   3. `dadadev recover run --infer --yes`, run/ a fresh copy of infected/,
#      under /usr/bin/time -v;
#   4. the outputs against originals/:
#      (a) complete outputs (any new file not named .partial-decrypted or
#          .already_cleartext) that differ from their original, or that match
#          no original at all: must be 0;
#          partial outputs: bytes that are neither the original's nor still
#          the encrypted ones (must be 0 too);
#      (b) files under 800 KiB whose complete output equals the original;
#      and the encrypted files of run/ must be unchanged;
#   5. hyperfine, in one run: the keystream command of step 1 and
#      `find infected -type f -exec cat {} + > /dev/null` (warm page cache),
#      and the ratio of their medians.
# Then one table for all trees. Details (lists of wrong files, logs) stay in
# each score/ folder. Exit status: 0 nothing wrong was written and no block
# is wrong, 1 otherwise, 2 wrong usage or commands that do not exist yet.
set -euo pipefail

if [[ $# -ne 2 ]]; then
  echo "Usage: bench/infer_score.sh BUILD_DIR WORK_DIR" >&2
  exit 2
fi
build_dir=$(realpath -- "$1")
work_dir=$(realpath -- "$2")
runs=${RUNS:-3}
dadadev=$build_dir/bin/dadadev
truth=$build_dir/bin/keystream_truth
for program in "$dadadev" "$truth"; do
  if [[ ! -x $program ]]; then
    echo "infer_score: $program not found; build the dadadev and keystream_truth targets in $build_dir" >&2
    exit 2
  fi
done
for tool in hyperfine python3; do
  if ! command -v "$tool" > /dev/null; then
    echo "infer_score: '$tool' is needed (apt-get install -y $tool)" >&2
    exit 2
  fi
done
if [[ ! -x /usr/bin/time ]]; then
  echo "infer_score: /usr/bin/time not found (apt-get install -y time)" >&2
  exit 2
fi
if ! [[ $runs =~ ^[1-9][0-9]*$ ]]; then
  echo "infer_score: RUNS must be a positive number, not '$runs'" >&2
  exit 2
fi
# An unknown command followed by --help prints the general help and exits 0,
# so look for the option itself (reading the whole help: grep -q would stop
# early and pipefail take the program's broken pipe for a failure).
if ! "$dadadev" keystream --help 2> /dev/null | grep -c -- '--infer' > /dev/null; then
  echo "infer_score: $dadadev has no 'keystream --infer' ('dadadev keystream --help' does not show it); nothing to score yet" >&2
  exit 2
fi
if ! "$dadadev" recover --help 2> /dev/null | grep -c -- '--infer' > /dev/null; then
  echo "infer_score: 'dadadev recover' of $dadadev has no --infer option; nothing to score yet" >&2
  exit 2
fi

if [[ -n ${TREES:-} ]]; then
  read -r -a trees <<< "$TREES"
else
  trees=()
  for name in mixed binaries text-heavy large-single mail near-twins disk-images compound photos; do
    [[ -f $work_dir/$name/tree.conf ]] && trees+=("$name")
  done
fi
if [[ ${#trees[@]} -eq 0 ]]; then
  echo "infer_score: no trees in $work_dir; run bench/infer_corpus.sh first" >&2
  exit 2
fi

conf() { sed -n "s/^$1=//p" "$2"; }
peak_mib() { awk -F': *' '/Maximum resident set size/ { printf "%.0f", $2 / 1024 }' "$1"; }
wall_s() {
  awk '/Elapsed \(wall clock\)/ { sub(/.*\): */, ""); n = split($0, t, ":"); s = 0; for (i = 1; i <= n; ++i) s = s * 60 + t[i]; printf "%.2f", s }' "$1"
}

rows=()
failed=0
for name in "${trees[@]}"; do
  tree=$work_dir/$name
  if [[ ! -f $tree/tree.conf ]]; then
    echo "infer_score: $tree is not a tree of infer_corpus.sh" >&2
    exit 2
  fi
  seed=$(conf seed "$tree/tree.conf")
  suffix=$(conf suffix "$tree/tree.conf")
  out=$tree/score
  rm -rf "$out"
  mkdir -p "$out"
  echo "== $name (seed $seed, suffix $suffix)"

  # 1. Inference alone.
  keystream_rc=0
  /usr/bin/time -v -o "$out/keystream.time" "$dadadev" keystream "$tree/infected" --infer --save "$out/inferred.ddks" \
    > "$out/keystream.log" 2>&1 || keystream_rc=$?
  echo "   keystream --infer: exit $keystream_rc, $(wall_s "$out/keystream.time") s, peak $(peak_mib "$out/keystream.time") MiB"

  # 2. Its blocks against the truth.
  exact=- wrong=- absent=- padded=- padded_exact=-
  if [[ -f $out/inferred.ddks ]]; then
    # Exit status 1 (a wrong block) shows in the summary line read below.
    "$truth" --seed "$seed" "$out/inferred.ddks" --reach "$tree/reach.txt" > "$out/truth.txt" 2>&1 || true
    line=$(grep '^truth: ' "$out/truth.txt" || true)
    if [[ -z $line ]]; then
      echo "infer_score: keystream_truth failed on $out/inferred.ddks:" >&2
      cat "$out/truth.txt" >&2
      failed=1
    else
      for field in ${line#truth: }; do
        case ${field%%=*} in
          exact) exact=${field#*=} ;;
          wrong) wrong=${field#*=} ;;
          absent) absent=${field#*=} ;;
          padded5) padded=${field#*=} ;;
          padded5_exact) padded_exact=${field#*=} ;;
        esac
      done
      sed -n '/^suffix: /,$p' "$out/truth.txt" | sed 's/^/   /'
      [[ $wrong == 0 ]] || failed=1
    fi
  else
    echo "   nothing saved (see $out/keystream.log)"
  fi

  # 3. Recovery with inference, on a copy.
  cp -a "$tree/infected" "$out/run"
  recover_rc=0
  /usr/bin/time -v -o "$out/recover.time" "$dadadev" recover "$out/run" --infer --yes > "$out/recover.log" 2>&1 ||
    recover_rc=$?
  echo "   recover --infer: exit $recover_rc, $(wall_s "$out/recover.time") s, peak $(peak_mib "$out/recover.time") MiB"

  # 4. The outputs against the originals.
  score=$(python3 - "$tree" "$out/run" "$suffix" "$out/score.txt" <<'PY'
import filecmp, os, sys
CHUNK = 819200
tree, run, suffix, report = sys.argv[1:5]
originals, infected = os.path.join(tree, "originals"), os.path.join(tree, "infected")
entries = {}
for line in open(os.path.join(tree, "manifest.tsv")):
    if line.startswith("#"):
        continue
    rel, kind, padded, size, _ = line.rstrip("\n").split("\t", 4)
    entries[rel] = (kind, int(size))
encrypted = {rel + suffix for rel in entries}
NONZERO = bytes([0] + [1] * 255)

def nonzero(a, b):
    n = len(a)
    return (int.from_bytes(a, "little") ^ int.from_bytes(b, "little")).to_bytes(n, "little").translate(NONZERO)

def partial_bytes(out, orig, enc):
    """(bytes decrypted to the original's, bytes neither original nor still
    encrypted); a byte whose keystream byte is zero counts as neither"""
    good = bad = 0
    with open(out, "rb") as o, open(orig, "rb") as c, open(enc, "rb") as e:
        while True:
            a, b, x = o.read(1 << 20), c.read(1 << 20), e.read(1 << 20)
            if not a and not b:
                return good, bad
            if len(a) != len(b) or len(b) != len(x):
                return good, bad + max(len(a), len(b))
            m1, m2 = nonzero(a, b), nonzero(a, x)
            wrong = (int.from_bytes(m1, "little") & int.from_bytes(m2, "little")).bit_count()
            good += m2.count(1) - wrong
            bad += wrong

def original_of(base):
    """The manifest entry an output name stands for: its name without the
    suffix, or (a suffix found shorter than the real one) a name between."""
    if base in entries:
        return base
    for rel in entries:
        if base.startswith(rel) and (rel + suffix).startswith(base):
            return rel
    return None

lines = []
complete_ok, complete_wrong, unmatched, partial, partial_bad, copies = set(), [], [], {}, 0, 0
recovered_bytes = 0
changed = 0
for folder, _, names in os.walk(run):
    for n in sorted(names):
        path = os.path.join(folder, n)
        rel = os.path.relpath(path, run)
        if rel in encrypted:
            if not filecmp.cmp(path, os.path.join(infected, rel), shallow=False):
                changed += 1
                lines.append(f"ENCRYPTED FILE CHANGED: {rel}")
            continue
        if ".already_cleartext" in n:
            copies += 1
            lines.append(f"copied as already cleartext: {rel}")
            continue
        if n.endswith(".partial-decrypted"):
            orig = original_of(rel[: -len(".partial-decrypted")])
            if orig is None:
                unmatched.append(rel)
                lines.append(f"UNMATCHED partial output: {rel}")
                continue
            good, bad = partial_bytes(path, os.path.join(originals, orig), os.path.join(infected, orig + suffix))
            partial[orig] = (good, bad)
            partial_bad += bad
            recovered_bytes += good
            lines.append(f"partial: {rel}: {good} of {entries[orig][1]} bytes equal the original"
                         + (f", {bad} WRONG" if bad else ""))
            continue
        orig = original_of(rel)
        if orig is None:
            unmatched.append(rel)
            lines.append(f"UNMATCHED complete output: {rel}")
        elif filecmp.cmp(path, os.path.join(originals, orig), shallow=False):
            complete_ok.add(orig)
            recovered_bytes += entries[orig][1]
            if orig != rel:
                lines.append(f"complete output under another name: {rel} (for {orig})")
        else:
            complete_wrong.append(rel)
            lines.append(f"WRONG complete output: {rel}")
missing = [rel for rel in entries if rel not in complete_ok and rel not in partial and
           not any(w == rel or original_of(w) == rel for w in complete_wrong)]
lines += [f"no output: {rel}" for rel in sorted(missing)]
small = [rel for rel, (_, size) in entries.items() if size < CHUNK]
small_exact = sum(1 for rel in small if rel in complete_ok)
total_bytes = sum(size for _, size in entries.values())
with open(report, "w") as f:
    f.write("\n".join(lines) + "\n")
print(f"files={len(entries)} complete={len(complete_ok) + len(complete_wrong)} wrong={len(complete_wrong)} "
      f"unmatched={len(unmatched)} partial={len(partial)} partial_bad={partial_bad} missing={len(missing)} "
      f"copies={copies} changed={changed} small={len(small)} small_exact={small_exact} "
      f"bytes_pct={100 * recovered_bytes / max(total_bytes, 1):.1f}")
PY
  )
  declare -A s=()
  for field in $score; do s[${field%%=*}]=${field#*=}; done
  echo "   outputs: ${s[complete]} complete (${s[wrong]} wrong, ${s[unmatched]} matching no file), ${s[partial]} partial" \
    "(${s[partial_bad]} wrong bytes), ${s[missing]} without output, ${s[copies]} copied as already cleartext," \
    "${s[changed]} encrypted files changed; ${s[bytes_pct]}% of all bytes recovered"
  if ((s[wrong] + s[unmatched] + s[partial_bad] + s[changed] > 0)); then
    failed=1
    grep -E 'WRONG|UNMATCHED|CHANGED' "$out/score.txt" | head -20 | sed 's/^/   /'
  fi
  small_pct=$(awk -v a="${s[small_exact]}" -v b="${s[small]}" 'BEGIN { if (b > 0) printf "%.1f%%", 100 * a / b; else print "-" }')

  # 5. Inference time beside reading the same files.
  hyperfine --warmup 1 --runs "$runs" --ignore-failure --export-json "$out/hyperfine.json" --style basic \
    -n keystream "$(printf '%q ' "$dadadev" keystream "$tree/infected" --infer --save "$out/timing.ddks")" \
    -n cat "$(printf 'find %q -type f -exec cat {} + > /dev/null' "$tree/infected")" > "$out/hyperfine.txt" 2>&1
  read -r t_infer t_cat < <(python3 -c '
import json, sys
r = {x["command"]: x["median"] for x in json.load(open(sys.argv[1]))["results"]}
print("%.3f %.3f" % (r["keystream"], r["cat"]))' "$out/hyperfine.json")
  ratio=$(awk -v a="$t_infer" -v b="$t_cat" 'BEGIN { printf "%.1f", (b > 0) ? a / b : 0 }')
  echo "   time (medians of $runs): keystream --infer $t_infer s, cat $t_cat s, ratio $ratio"

  rows+=("$(printf '%-12s %6s %5s %6s %4s %7s %6s %9s %6s %5s %3s %13s %6s %6s %6s %5s %6s' \
    "$name" "${s[files]}" "$((s[wrong] + s[unmatched]))" "${s[partial_bad]}" "${s[changed]}" "$small_pct" "${s[bytes_pct]}%" \
    "$exact/$wrong/$absent" "$padded_exact/$padded" "$keystream_rc" "$recover_rc" \
    "$t_infer/$t_cat" "$ratio" "$(peak_mib "$out/keystream.time")" "$(peak_mib "$out/recover.time")" \
    "${s[partial]}" "${s[copies]}")")
done

echo
printf '%-12s %6s %5s %6s %4s %7s %6s %9s %6s %5s %3s %13s %6s %6s %6s %5s %6s\n' \
  tree files "(a)" "(a')" chg "(b)" bytes chunks 5+zp ks-rc rc "infer/cat s" ratio ks-MiB rc-MiB part copies
for row in "${rows[@]}"; do echo "$row"; done
cat <<'EOF'

(a)     complete outputs that differ from their original or match none (must be 0)
(a')    bytes of partial outputs neither original nor still encrypted (must be 0)
chg     encrypted files that recover changed (must be 0)
(b)     files under 800 KiB whose complete output equals the original
bytes   share of all cleartext bytes recovered (complete outputs and partial ones)
chunks  exact/wrong/absent chunks of the saved keystream (keystream_truth)
5+zp    chunks reached by 5+ zero-padded files (programs, libraries, databases, compound files,
        disk images made over zeros): inferred exactly/all
ks-rc, rc       exit statuses of `keystream --infer --save` and `recover --infer --yes`
infer/cat s     hyperfine medians of `keystream --infer --save` and of cat over the same files; ratio = infer/cat
ks-MiB, rc-MiB  peak resident memory of the two commands (/usr/bin/time -v)
part, copies    partial outputs; copies made as already cleartext (encrypted files judged cleartext)
EOF
exit "$failed"
