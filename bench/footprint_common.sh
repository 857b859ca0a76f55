# Sourced by bench/footprint.sh and bench/footprint_program.sh: the private home of a run
# and the protected folder its program is set up with.

# Points HOME and the XDG folders into the folder `work` and makes them.
footprint_private_home() {
  local work="$1"
  export HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/home/.config"
  export XDG_CACHE_HOME="$work/home/.cache" XDG_STATE_HOME="$work/home/.local/state" XDG_RUNTIME_DIR="$work/run"
  mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_STATE_HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
}

# Writes the protected folder `folder`: `files` small distinct text files in folders of 100.
footprint_write_folder() {
  python3 - "$1" "$2" <<'PY'
import os, sys
folder, files = sys.argv[1], int(sys.argv[2])
for i in range(files):
    d = os.path.join(folder, f"set{i // 100}")
    if i % 100 == 0:
        os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, f"note{i}.txt"), "w") as f:
        f.write(f"note {i}\n")
PY
}

# A private X display (Xvfb) with openbox on it, set as DISPLAY; their ids go to `pids`.
footprint_start_display() {
  local display=":$((90 + RANDOM % 800))"
  Xvfb "$display" -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 & pids+=($!)
  export DISPLAY="$display"
  for _ in $(seq 100); do xdotool getdisplaygeometry >/dev/null 2>&1 && break; sleep 0.1; done
  openbox >/dev/null 2>&1 & pids+=($!)
}

# Sets the program up through kelvo-invoke `invoke` as a user would: English, the first
# run done, the folder `folder` protected as the drive "Studio".
footprint_protect_folder() {
  local invoke="$1" folder="$2" drive_id
  "$invoke" set_ui_locale '{"locale":"en"}' >/dev/null
  "$invoke" complete_setup '{"launchAtLogin":false}' >/dev/null
  drive_id=$("$invoke" add_drive "{\"newDrive\":{\"name\":\"Studio\",\"type\":\"local\",\"localMountPath\":\"$folder\"}}" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])')
  "$invoke" mount_drive "{\"id\":\"$drive_id\"}" >/dev/null
}

# The file the rows of the runs gather in, `results`, removed when the script ends.
footprint_results_file() {
  results="$(mktemp /tmp/kelvo-footprint-results.XXXXXX)"
  trap 'rm -f "$results"' EXIT
}

# One run on `files` files: the function `body` called with `files` in a subshell, in a
# new folder `work` that holds the run's private home (footprint_private_home); each
# process whose id it adds to `pids` is ended, and the folder removed, when it ends.
# Returns the subshell's status.
footprint_run() {
  local body="$1" files="$2" work status=0
  work="$(mktemp -d /tmp/kelvo-footprint.XXXXXX)"
  (
    pids=()
    cleanup() {
      for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
      wait 2>/dev/null || true
      rm -rf "$work"
    }
    trap cleanup EXIT
    footprint_private_home "$work"
    "$body" "$files"
  ) || status=$?
  return "$status"
}
