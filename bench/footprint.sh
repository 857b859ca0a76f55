#!/usr/bin/env bash
# What a day's browsing of the History page costs in memory: the desktop program's run()
# linked with the page-test library (the harness, bench/footprint/footprint_browse.cc,
# driven by tests/ui/footprint_browse_driver.js), its window process (kelvo-window
# --window-process, shown as "w…") and each web process beside it, with the window shown
# after the first walk, after minutes of browsing, after the window has been closed for
# a while, and once it is shown again, with the time the page takes to show the file and
# version that were in view. The harness process is not kelvon: the page-test library
# and its driver's calls are in it. kelvon's own figures (the goals) come from
# bench/footprint_program.sh, which runs the programs themselves.
#
#   bench/footprint.sh [build folder] [files ...]      (defaults: build, 2000 100000)
#   KELVO_FOOTPRINT_BROWSE_S=600 sets how long the History page is browsed;
#   KELVO_FOOTPRINT_CLOSED_S=120 how long the window stays closed;
#   KELVO_FOOTPRINT_DETAIL=1 lists the program's largest mappings at each row.
#   KELVO_FOOTPRINT_SAMPLE_S=5 writes, every 5 s while the window is closed, the resident
#   heap, the main arena's free bytes and the CPU time of each thread since the last.
#   KELVO_FOOTPRINT_TRIM_PROBE=1 (with DETAIL) adds where the main arena's free memory lies
#   and what one more malloc_trim would give back (the rows after it are changed by it).
#
# Each run is on a private Xvfb with openbox, in a private home removed at the end; the
# folder's files are small distinct text files, each recorded once by the first walk.
set -euo pipefail

build="${1:-build}"
shift || true
sizes=("$@")
[ "${#sizes[@]}" -gt 0 ] || sizes=(2000 100000)
browse_s="${KELVO_FOOTPRINT_BROWSE_S:-600}"
closed_s="${KELVO_FOOTPRINT_CLOSED_S:-120}"
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/footprint_common.sh"
browser="$build/bench/kelvo_footprint_browse"
invoke="$build/src/app/kelvo-invoke"
if [ ! -x "$browser" ] || [ ! -x "$invoke" ]; then
  cmake --build "$build" --target kelvo_footprint_browse kelvo-invoke >/dev/null
fi
for tool in Xvfb openbox xdotool; do
  command -v "$tool" >/dev/null || { echo "footprint: $tool missing (scripts/install-deps.sh)" >&2; exit 1; }
done

footprint_results_file

# One run on `files` files (footprint_run); its lines (footprint_browse.cc) go to
# $results, each after the size of its run.
browse_run() {
  local files="$1"
  export KELVO_TEST_PRIVATE_HOME="$work"  # the harness keeps this home, makes none of its own

  # The protected folder: `files` small files in folders of 100.
  folder="$work/Studio"
  footprint_write_folder "$folder" "$files"
  footprint_protect_folder "$invoke" "$folder"

  footprint_start_display

  start=$(date +%s)
  # A session bus of its own when one can be had (notifications, the tray's host).
  bus=()
  command -v dbus-run-session >/dev/null && bus=(dbus-run-session --)
  KELVO_SOURCE_DIR="$here/.." "${bus[@]}" "$browser" "$work" "$files" "$browse_s" "$closed_s" >"$work/out.txt" 2>"$work/err.txt" || {
    echo "footprint: the run on $files files failed" >&2; tail -40 "$work/err.txt" >&2; exit 1; }
  echo "size	$files	$(( $(date +%s) - start ))	$(cut -d' ' -f1-3 /proc/loadavg)" >>"$results"
  cat "$work/out.txt" >>"$results"
}

for files in "${sizes[@]}"; do footprint_run browse_run "$files"; done

# The table, with the goals beside each row.
python3 - "$results" "$browse_s" "$closed_s" <<'EOF'
import sys
path, browse_s, closed_s = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
mb = lambda kb: int(kb) // 1024
print(f"{'files':>7}  {'step':<40} {'harness':>7} {'(anon)':>7}  {'window+web':>9}   goal")
files = 0
for line in open(path):
    parts = line.rstrip("\n").split("\t")
    if parts[0] == "size":
        files = int(parts[1])
        print(f"{files:>7}  run of {parts[2]} s, load {parts[3]}")
    elif parts[0] == "row":
        label, rss, anon, web = parts[1], parts[2], parts[3], parts[4]
        # "w<kB>" is the window process (kelvon's window, not kelvon), the others web processes.
        webs = "+".join(("w" + str(mb(w[1:]))) if w.startswith("w") else str(mb(w)) for w in web.split(",") if w) or "none"
        goal = ""
        if label.startswith("window closed"):
            goal = "(kelvon's goal: bench/footprint_program.sh)"
        elif "browsing" in label:
            goal = "web <= 400 MB"
        print(f"{files:>7}  {label:<40} {mb(rss):>4} MB {mb(anon):>4} MB  {webs:>6} MB   {goal}")
    elif parts[0] == "walk":
        print(f"{files:>7}  first walk: {parts[2]} of {files} files recorded in {parts[1]} s")
    elif parts[0] == "reopen_ms":
        print(f"{files:>7}  {'reopen: shown to file and version':<40} {parts[1]:>7} ms{'':>18}   <= 1000 ms")
    elif parts[0] == "page_start_ms":
        print(f"{files:>7}  {'reopen: shown to page script running':<40} {parts[1]:>7} ms")
    elif parts[0] == "reopen_call":
        print(f"{'':>9}    {int(parts[1]):>8} ms  {parts[2]} asked")
    elif parts[0] == "reopen_part":
        print(f"{'':>9}    {int(parts[1]):>8} ms  {parts[2]}")
    elif parts[0] == "reopen_answer":
        print(f"{'':>9}    {int(parts[1]):>8} ms  {parts[2]} answered, {parts[3]} bytes")
    elif parts[0] == "sample":
        print(f"{'':>9}    closed {parts[1]}")
    elif parts[0] == "detail":
        print(f"{'':>9}    {int(parts[1]):>8} kB  {parts[2]}")
EOF
