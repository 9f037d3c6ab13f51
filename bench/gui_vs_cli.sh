#!/usr/bin/env bash
# The desktop program against the command-line program, both under wine, on
# one tree of 20,000 small encrypted files: a recovery with a known pair
# through the window (driven by gui_run_driver as a user would: choose the
# pair, press Start, accept the disclaimer, wait for "Done", close) against
# `dadadev.exe recover START --pair CLEARTEXT ENCRYPTED --yes`.
#
# Usage: bench/gui_vs_cli.sh [WINDOWS_BUILD_DIR] [RUNS]
#   WINDOWS_BUILD_DIR  a Windows build holding bin/zavoridurivoz.exe,
#                      bin/dadadev.exe, bin/gui_run_driver.exe and bin/krelgen.exe
#                      (default: build/windows of this repository)
#   RUNS               measured runs of each program (default: 5)
#
# Whole-process times: for the command line from starting wine to its exit
# (its log goes to a file), for the window from starting the program to its
# exit (gui_run_driver's "process" time; its "run" time is Start to "Done").
# The two alternate, after one warm-up run each; before every run the outputs
# of the previous one are deleted. Medians; goal: window / command line <= 1.3.
# Runs on a virtual display of its own (xvfb-run) with one persistent wine
# server in a wine prefix of its own (under the build folder). Needs python3.
set -euo pipefail

readonly FOLDERS=200 FILES_PER_FOLDER=100 SEED=4242 GOAL=1.3

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=$(realpath -- "${1:-$repo_root/build/windows}")
runs=${2:-5}
bin=$build_dir/bin
for program in zavoridurivoz.exe dadadev.exe gui_run_driver.exe krelgen.exe; do
  if [[ ! -f $bin/$program ]]; then
    echo "gui_vs_cli: $bin/$program not found; build $build_dir first" >&2
    exit 2
  fi
done

if [[ -z ${GUI_VS_CLI_ON_DISPLAY:-} ]]; then
  export GUI_VS_CLI_ON_DISPLAY=1
  exec xvfb-run -a -s "-screen 0 1280x800x24" "$0" "$build_dir" "$runs"
fi

work=$build_dir/gui-vs-cli
export WINEPREFIX=$work/wineprefix WINEDEBUG=-all
mkdir -p "$work"
tree=$work/tree
pair=$work/pair

winpath() { printf 'Z:%s' "${1//\//\\}"; }

wineserver -k >/dev/null 2>&1 || true
wine cmd /c exit >/dev/null 2>&1 </dev/null || true
wineserver -w || true
# The display has no window manager: wine is told so, or it waits two
# seconds for one each time a window (a box included) closes.
(wineserver -p; wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f) >/dev/null 2>&1 </dev/null || true
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT

if [[ ! -f $work/tree.done ]]; then
  echo "Making the tree: $FOLDERS folders of $FILES_PER_FOLDER encrypted files..."
  rm -rf "$tree" "$pair"
  mkdir -p "$pair"
  # The infection's keystream for one chunk: the encryption of 512 zero bytes.
  head -c 512 /dev/zero > "$work/zero.bin"
  wine "$bin/krelgen.exe" encrypt --seed "$SEED" "$(winpath "$work/zero.bin")" "$(winpath "$work/cycle.bin")" \
    </dev/null
  python3 - "$work/cycle.bin" "$tree" "$pair" "$FOLDERS" "$FILES_PER_FOLDER" <<'PY'
import os, random, sys
cycle_path, tree, pair, folders, per_folder = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
cycle = open(cycle_path, 'rb').read()
assert len(cycle) == 512
mask = (cycle * 8)[:4096]
def encrypt(data):
    return bytes(b ^ mask[i] for i, b in enumerate(data))
rnd = random.Random(7)
words = [''.join(rnd.choice('abcdefghijklmnopqrstuvwxyz') for _ in range(rnd.randint(2, 9))) for _ in range(500)]
def text(size):
    out = ' '.join(rnd.choice(words) for _ in range(size // 3))
    return out[:size].encode()
known = text(4096)
open(os.path.join(pair, 'known.txt'), 'wb').write(known)
open(os.path.join(pair, 'known.txt.Krel'), 'wb').write(encrypt(known))
for d in range(folders):
    folder = os.path.join(tree, 'folder%03d' % d)
    os.makedirs(folder)
    for f in range(per_folder):
        open(os.path.join(folder, 'doc%03d.txt.Krel' % f), 'wb').write(encrypt(text(rnd.randint(600, 3000))))
PY
  touch "$work/tree.done"
fi

start=$(winpath "$tree")
cleartext=$(winpath "$pair/known.txt")
encrypted=$(winpath "$pair/known.txt.Krel")
clean() { find "$tree" -type f ! -name '*.Krel' -delete; sync; }
now() { date +%s.%N; }

run_cli() {
  clean
  local t0 t1
  t0=$(now)
  wine "$bin/dadadev.exe" recover "$start" --pair "$cleartext" "$encrypted" --yes >"$work/cli.log" 2>&1 </dev/null
  t1=$(now)
  grep -q '^Finished. Processed 20000 files' "$work/cli.log" || { echo "gui_vs_cli: the command line did not finish" >&2; exit 1; }
  awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.3f\n", b - a}'
}

run_gui() {
  clean
  local out
  out=$(wine "$bin/gui_run_driver.exe" "$(winpath "$bin/zavoridurivoz.exe")" "$start" "$cleartext" "$encrypted" </dev/null)
  grep -q 'Decryption finished. Processed 20000 files.' <<<"$out" || { echo "gui_vs_cli: $out" >&2; exit 1; }
  sed -n 's/^process=\([0-9.]*\) run=\([0-9.]*\).*/\1 \2/p' <<<"$out"
}

echo "Warm-up..."
run_cli >/dev/null
run_gui >/dev/null

cli_times=() gui_times=() gui_runs=()
for ((i = 1; i <= runs; i++)); do
  c=$(run_cli)
  read -r g r <<<"$(run_gui)"
  cli_times+=("$c") gui_times+=("$g") gui_runs+=("$r")
  printf 'run %d: command line %.2f s, window %.2f s (Start to "Done" %.2f s)\n' "$i" "$c" "$g" "$r"
done

median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }
mc=$(median "${cli_times[@]}")
mg=$(median "${gui_times[@]}")
mr=$(median "${gui_runs[@]}")
ratio=$(awk -v g="$mg" -v c="$mc" 'BEGIN {print g / c}')
printf '\nMedians over %d runs: command line %.2f s, window %.2f s (Start to "Done" %.2f s)\n' "$runs" "$mc" "$mg" "$mr"
printf 'window / command line = %.3f (goal <= %s)\n' "$ratio" "$GOAL"
