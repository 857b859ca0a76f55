#!/usr/bin/env bash
# What the installed programs cost in memory while they protect a folder: kelvon itself
# (kelvon becomes kelvo-core, the same process) with its window in kelvo-window and the
# web processes beside it, each read from /proc as a separate process. The folder's files
# are small distinct text files; the window shows the History page (its first page) on
# the newest file. Steps: the window shown once the first walk has recorded every file;
# the window closed as the user closes it (Alt+F4 through the window manager), its
# processes ended, then CLOSED_S seconds later (the goal's row); then a second launch of
# kelvon shows it again, timed until the window shows what it showed at the close in its
# centre and right columns (the file, its timeline and the version's panel; the recent
# files' column is drawn after them), compared picture to picture
# (bench/footprint/window_view.cc).
#
#   bench/footprint_program.sh [build folder] [files ...]      (defaults: build, 100000)
#   KELVO_FOOTPRINT_CLOSED_S=120  how long the window stays closed;
#   KELVO_FOOTPRINT_DETAIL=1      kelvo-core's largest mappings and its allocator's free
#                                 bytes are not readable from outside; this lists its
#                                 smaps' largest mappings at each row instead;
#   KELVO_FOOTPRINT_VIEW_TRACE=1  each reopening poll's differing pixels on standard error;
#   KELVO_BENCH_CPUS=12,13        pins the programs (taskset);
#   KELVO_OPENING_TRACE=1         the program's steps of the reopening (its switch), with
#                                 the launch and what the eye saw, after each run on
#                                 standard error, in milliseconds from the launch.
#
# The first walk's end is the program's own sign: its catalogue counts a version of
# every file (archive_catalog_list_years through kelvo-invoke; the protected count of
# history_get_safety_status stops at the history index's 5 000 items). Each run is on a
# private Xvfb with openbox and a private session bus, in a private home removed at the
# end.
set -euo pipefail

build="$(cd "${1:-build}" && pwd)"
shift || true
sizes=("$@")
[ "${#sizes[@]}" -gt 0 ] || sizes=(100000)
closed_s="${KELVO_FOOTPRINT_CLOSED_S:-120}"
source "$(cd "$(dirname "$0")" && pwd)/footprint_common.sh"
kelvon="$build/src/app/kelvon"
invoke="$build/src/app/kelvo-invoke"
eye="$build/bench/kelvo_footprint_window_view"
[ -x "$eye" ] || cmake --build "$build" --target kelvo_footprint_window_view >/dev/null
for program in "$kelvon" "$build/src/app/kelvo-core" "$build/src/app/kelvo-window" "$invoke"; do
  [ -x "$program" ] || { echo "footprint: $program missing (make build)" >&2; exit 1; }
done
for tool in Xvfb openbox xdotool dbus-daemon; do
  command -v "$tool" >/dev/null || { echo "footprint: $tool missing (scripts/install-deps.sh)" >&2; exit 1; }
done
pin=()
[ -n "${KELVO_BENCH_CPUS:-}" ] && pin=(taskset -c "$KELVO_BENCH_CPUS")

# One row: label, then kelvo-core's RSS and PSS, then each window and web process's.
# `detail` adds the core's largest mappings.
row() {
  python3 - "$1" "$core_pid" "${KELVO_FOOTPRINT_DETAIL:-}" <<'EOF'
import os, sys
label, core, detail = sys.argv[1], int(sys.argv[2]), sys.argv[3]
def field(path, key):
    try:
        for line in open(path):
            if line.startswith(key + ":"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0
def children(pid):
    out = []
    for name in os.listdir("/proc"):
        if name.isdigit() and field(f"/proc/{name}/status", "PPid") == pid:
            out.append(int(name))
    return out
def comm(pid):
    try:
        return open(f"/proc/{pid}/comm").read().strip()
    except OSError:
        return "?"
def is_window(pid):
    try:
        return any(a.startswith(b"--window-process=") for a in open(f"/proc/{pid}/cmdline", "rb").read().split(b"\0"))
    except OSError:
        return False
def figures(pid):
    return field(f"/proc/{pid}/status", "VmRSS"), field(f"/proc/{pid}/smaps_rollup", "Pss"), \
        field(f"/proc/{pid}/status", "RssAnon")
rss, pss, anon = figures(core)
others = []
for child in children(core):
    if is_window(child):
        others.append(("window", child))
        others += [("web", g) for g in children(child) if comm(g).startswith("WebKit")]
    elif comm(child).startswith("WebKit"):
        others.append(("core's web", child))
parts = ",".join(f"{kind}:{'kelvo-window' if kind == 'window' else comm(p)}:{figures(p)[0]}:{figures(p)[1]}" for kind, p in others)
print(f"row\t{label}\t{rss}\t{pss}\t{anon}\t{parts}")
if detail:
    sizes = {}
    name = "[anonymous]"
    for line in open(f"/proc/{core}/smaps"):
        head = line.split()
        if "-" in head[0] and len(head) >= 5 and not head[0].endswith(":"):
            name = head[5] if len(head) > 5 else "[anonymous]"
        elif head[0] == "Rss:":
            sizes[name] = sizes.get(name, 0) + int(head[1])
    for kb, name in sorted(((v, k) for k, v in sizes.items()), reverse=True)[:10]:
        print(f"detail\t{kb}\t{name}")
EOF
}

window_id() { xdotool search --onlyvisible --name '^KELVO' 2>/dev/null | head -1 || true; }

# Waits (polling, with a limit) until `command` succeeds; false after `limit` seconds.
wait_for() {
  local limit="$1" every="$2"
  shift 2
  local until=$(( $(date +%s) + limit ))
  until "$@"; do
    [ "$(date +%s)" -lt "$until" ] || return 1
    sleep "$every"
  done
}

footprint_results_file

# One run on `files` files (footprint_run); its rows go to $results.
program_run() {
  local files="$1"
  # As the tests run the program: X11, the processor's drawing.
  export GDK_BACKEND=x11 LIBGL_ALWAYS_SOFTWARE=1 NO_AT_BRIDGE=1

  folder="$work/Studio"
  footprint_write_folder "$folder" "$files"
  footprint_protect_folder "$invoke" "$folder"

  footprint_start_display
  # No window of the run is mapped while the window manager is still starting.
  "$eye" manager 30 || { echo "footprint: no window manager on the display" >&2; exit 1; }
  read -r bus_pid bus_address < <(dbus-daemon --session --fork --print-pid 1 --print-address 1 | tr '\n' ' ' |
    awk '{print $2, $1}')
  pids+=("$bus_pid")
  export DBUS_SESSION_BUS_ADDRESS="$bus_address"

  start=$(date +%s)
  "${pin[@]}" "$kelvon" >"$work/kelvon.log" 2>&1 & core_pid=$!
  pids+=("$core_pid")
  window_shown() { [ -n "$(window_id)" ]; }
  wait_for 120 0.5 window_shown || { echo "footprint: no window" >&2; tail -20 "$work/kelvon.log" >&2; exit 1; }

  # The first walk: until the program's catalogue holds a version of every file
  # (the versions it counts by year, through kelvo-invoke).
  protected() {
    "$invoke" archive_catalog_list_years '{}' 2>/dev/null |
      python3 -c 'import json,sys; print(sum(y.get("versionCount", 0) for y in json.load(sys.stdin)))' 2>/dev/null ||
      echo 0
  }
  walked() { [ "$(protected)" -ge "$files" ]; }
  wait_for 3600 5 walked || { echo "footprint: the first walk did not end within an hour" >&2; exit 1; }
  echo "walk	$(( $(date +%s) - start ))	$(protected)" >>"$results"
  row "window shown, after the first walk" >>"$results"

  # The view at the close, then the close as the user makes it.
  # The view at the close, once the page has settled.
  wid="$(window_id)"
  "$eye" keep "$work/at_close.picture" 2>"$work/eye_keep.err" ||
    echo "footprint: the page still changed after a minute; its last picture is the one awaited" >&2
  # The key as a keyboard types it (XTEST, taken by the window manager, which closes its
  # active window): a separate command, as `key` chained after windowactivate targets
  # that window and, whenever the keyboard's focus is not on it at that instant, sends
  # it a synthetic event the window manager never sees, and nothing closes.
  xdotool windowactivate --sync "$wid"
  xdotool key alt+F4
  # No window, and no child of the core's that is a window process (its web
  # processes are its children and end with it).
  window_gone() {
    [ -z "$(window_id)" ] || return 1
    local child
    for child in $(pgrep -P "$core_pid"); do
      tr '\0' '\n' <"/proc/$child/cmdline" 2>/dev/null | grep -q '^--window-process=' && return 1
    done
    return 0
  }
  wait_for 60 0.2 window_gone || {
    # What the close met: the window the key was for, the one the window manager had
    # active and the keyboard's focus, the program's windows, the window manager.
    echo "footprint: the window stays after its close (window $wid; active $(xdotool getactivewindow 2>&1);" \
      "focus $(xdotool getwindowfocus 2>&1); KELVO windows $(xdotool search --name '^KELVO' 2>/dev/null | tr '\n' ' ');" \
      "openbox $(pgrep -x openbox | tr '\n' ' '))" >&2
    cat "$work/eye_keep.err" >&2
    tail -5 "$work/kelvon.log" >&2
    exit 1
  }
  row "window closed, its processes ended" >>"$results"
  sleep "$closed_s"  # the figure asked for is after this long
  row "window closed for $closed_s s" >>"$results"

  # Shown again by a second launch, timed to the view it had.
  read -r mapped_ms drawn_ms view_ms polls < <("$eye" wait "$work/at_close.picture" 60 "${pin[@]}" "$kelvon" \
    2>"$work/eye_wait.err")
  echo "reopen_ms	$view_ms	$mapped_ms	$polls	$drawn_ms" >>"$results"
  row "window shown again, view back" >>"$results"
  # The eye's and the second launch's own messages, whether or not the trace is on.
  grep -v '^\[opening\] ' "$work/eye_wait.err" >&2 || true
  if [ -n "${KELVO_OPENING_TRACE:-}" ] && [ "${KELVO_OPENING_TRACE}" != 0 ]; then
    # The page's lines come once its view is painted (at most 10 s after its load), or
    # not at all if its window process ended first.
    page_lines() { grep -q '^\[opening\] [0-9.]* page ' "$work/kelvon.log"; }
    page_or_end() {
      page_lines && return 0
      local child
      for child in $(pgrep -P "$core_pid"); do
        tr '\0' '\n' <"/proc/$child/cmdline" 2>/dev/null | grep -q '^--window-process=' && return 1
      done
      return 0
    }
    wait_for 15 0.1 page_or_end || true
    page_lines || echo "footprint: no opening lines of the page (not within 15 s, or its window process ended first)" >&2
    cat "$work/eye_wait.err" "$work/kelvon.log" | python3 -c '
import sys
lines = sorted((float(p[1]), " ".join(p[2:])) for p in (l.split() for l in sys.stdin) if len(p) > 2 and p[0] == "[opening]")
start = next((t for t, s in lines if s == "eye launch"), None)
for t, s in lines:
    if start is not None and t >= start - 1:
        print(f"opening {t - start:8.1f} ms  {s}", file=sys.stderr)
'
  fi
  echo "size	$files	$(( $(date +%s) - start ))	$(cut -d' ' -f1-3 /proc/loadavg)" >>"$results"
}

for files in "${sizes[@]}"; do footprint_run program_run "$files"; done

python3 - "$results" "$closed_s" <<'EOF'
import sys
path, closed_s = sys.argv[1], int(sys.argv[2])
mb = lambda kb: int(kb) / 1024
lines = [l.rstrip("\n").split("\t") for l in open(path)]
print(f"{'step':<40} {'kelvon RSS':>10} {'PSS':>7} {'anon':>7}   window and web processes (RSS/PSS)   goal")
for parts in lines:
    if parts[0] == "size":
        print(f"{parts[1]} files: run of {parts[2]} s, load {parts[3]}")
for parts in lines:
    if parts[0] == "walk":
        print(f"first walk: {parts[2]} versions in the catalogue after {parts[1]} s")
    elif parts[0] == "row":
        label, rss, pss, anon, others = parts[1], parts[2], parts[3], parts[4], parts[5] if len(parts) > 5 else ""
        shown = " ".join(f"{o.split(':')[1]} {mb(o.split(':')[2]):.0f}/{mb(o.split(':')[3]):.0f} MB"
                         for o in others.split(",") if o) or "none"
        goal = ""
        if label.startswith("window closed for"):
            met = "met" if mb(rss) <= 150 and not others else "NOT met"
            goal = f"kelvon <= 150 MB, no window or web process: {met}"
        print(f"{label:<40} {mb(rss):>7.1f} MB {mb(pss):>4.0f} MB {mb(anon):>4.0f} MB   {shown}   {goal}")
    elif parts[0] == "reopen_ms":
        done = parts[1]
        met = "" if done == "none" else ("met" if int(done) <= 1000 else "NOT met")
        drawn = parts[4]
        drawn_met = "" if drawn == "none" else ("met" if int(drawn) <= 1000 else "NOT met")
        print(f"{'reopened: the window mapped':<40} {parts[2]:>7} ms   ({parts[3]} pictures looked at)")
        print(f"{'reopened: file and version drawn':<40} {drawn:>7} ms   <= 1000 ms (<= 600 ms quiet): {drawn_met}")
        print(f"{'reopened: ... with the version picture':<40} {done:>7} ms   <= 1000 ms: {met}")
    elif parts[0] == "detail":
        print(f"{'':<6}{int(parts[1]):>9} kB  {parts[2]}")
EOF
