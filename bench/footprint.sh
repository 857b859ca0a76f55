#!/usr/bin/env bash
# What kelvon costs in memory while it protects a folder: resident memory of kelvon
# and of each web process beside it, with the window shown after the first walk, after
# the window has been closed for two minutes, and after it is opened again.
#
#   bench/footprint.sh [build folder] [files]      (defaults: build, 2000)
#   KELVO_FOOTPRINT_CLOSED_S=120 sets how long the window stays closed;
#   KELVO_FOOTPRINT_DETAIL=1 lists kelvon's largest mappings at each row.
#
# Runs on a private Xvfb with openbox, in a private home removed at the end; the
# folder's files are small distinct text files, each recorded once by the first walk.
set -euo pipefail

build="${1:-build}"
files="${2:-2000}"
closed_s="${KELVO_FOOTPRINT_CLOSED_S:-120}"
kelvon="$build/src/app/kelvon"
invoke="$build/src/app/kelvo-invoke"
[ -x "$kelvon" ] && [ -x "$invoke" ] || { echo "footprint: build kelvon and kelvo-invoke first" >&2; exit 1; }
for tool in Xvfb openbox xdotool; do
  command -v "$tool" >/dev/null || { echo "footprint: $tool missing (scripts/install-deps.sh)" >&2; exit 1; }
done

work="$(mktemp -d /tmp/kelvo-footprint.XXXXXX)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

export HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" XDG_CONFIG_HOME="$work/home/.config"
export XDG_CACHE_HOME="$work/home/.cache" XDG_STATE_HOME="$work/home/.local/state" XDG_RUNTIME_DIR="$work/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_STATE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
data="$XDG_DATA_HOME/app.kelvo.desktop/KELVO"

# The protected folder: `files` small files in folders of 100.
folder="$work/Studio"
for ((i = 0; i < files; i++)); do
  d="$folder/set$((i / 100))"
  [ -d "$d" ] || mkdir -p "$d"
  printf 'note %d\n' "$i" >"$d/note$i.txt"
done

# Set up as a user would: the first run done, the folder protected.
"$invoke" set_ui_locale '{"locale":"en"}' >/dev/null
"$invoke" complete_setup '{"launchAtLogin":false}' >/dev/null
drive_id=$("$invoke" add_drive "{\"newDrive\":{\"name\":\"Studio\",\"type\":\"local\",\"localMountPath\":\"$folder\"}}" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])')
"$invoke" mount_drive "{\"id\":\"$drive_id\"}" >/dev/null

display=":$((90 + RANDOM % 800))"
Xvfb "$display" -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 & pids+=($!)
export DISPLAY="$display"
for _ in $(seq 100); do xdotool getdisplaygeometry >/dev/null 2>&1 && break; sleep 0.1; done
openbox >/dev/null 2>&1 & pids+=($!)

"$kelvon" >"$work/kelvon.log" 2>&1 & kelvon_pid=$!; pids+=($kelvon_pid)

# kB of resident memory of a pid, 0 when it is gone.
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
web_processes() {
  for p in /proc/[0-9]*; do
    [ "$(cat "$p/comm" 2>/dev/null)" = WebKitWebProces ] || continue
    [ "$(awk '{print $4}' "$p/stat" 2>/dev/null)" = "$kelvon_pid" ] && basename "$p"
  done
}
anon_kb() { awk '/^RssAnon:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
row() {
  local web=""
  for w in $(web_processes); do web+="$(( $(rss_kb "$w") / 1024 )) "; done
  printf '%-34s kelvon %4d MB (%4d MB its own)   web processes: %s\n' "$1" \
    $(( $(rss_kb "$kelvon_pid") / 1024 )) $(( $(anon_kb "$kelvon_pid") / 1024 )) "${web:-none}"
  if [ -n "${KELVO_FOOTPRINT_DETAIL:-}" ]; then
    # The largest mappings: where the memory is.
    awk '/^[0-9a-f]+-[0-9a-f]+ / {name = $6} /^Rss:/ {rss[name] += $2} END {for (n in rss) printf "    %7d kB  %s\n", rss[n], n}' \
      "/proc/$kelvon_pid/smaps" | sort -rn | head -12
  fi
}

# The first walk: every file has its first version.
histories() { find "$data/History" -name history.json 2>/dev/null | wc -l; }
start=$(date +%s)
until [ "$(histories)" -ge "$files" ]; do
  kill -0 "$kelvon_pid" 2>/dev/null || { echo "footprint: kelvon ended" >&2; cat "$work/kelvon.log" >&2; exit 1; }
  [ $(( $(date +%s) - start )) -lt 1800 ] || { echo "footprint: the first walk took over 30 minutes" >&2; exit 1; }
  sleep 1
done
echo "files: $files, first walk: $(( $(date +%s) - start )) s, load: $(cut -d' ' -f1-3 /proc/loadavg)"
row "window shown, after the first walk"

# Closed as the user closes it (the window manager's close), then left alone.
window=$(xdotool search --sync --onlyvisible --name '^KELVO' | head -1)
xdotool windowactivate --sync "$window" key --clearmodifiers alt+F4
sleep "$closed_s"
row "window closed for ${closed_s} s"

# Opened again as the launcher opens it: a second start hands over to the running copy.
"$kelvon" >/dev/null 2>&1 || true
xdotool search --sync --onlyvisible --name '^KELVO' >/dev/null
until [ -n "$(web_processes)" ]; do sleep 0.1; done
sleep 5
row "window opened again (5 s later)"
