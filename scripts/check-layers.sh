#!/usr/bin/env bash
# Fails when a source file includes a header of a layer it may not use.
# The table below is the dependency map of docs/ARCHITECTURE.md: each folder of src/
# (and of tests/, which may use what its folder may use, plus tests/support) names the
# folders it may include from, besides itself.
set -euo pipefail
top=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$top"

declare -A allowed=(
  [base]=""
  [os]="base"
  [core]="base os"
  [settings]="base os core"
  [activity]="base os core"
  [analysis]="base"
  [drives]="base os core settings activity"
  [history]="base os core settings activity analysis drives"
  [archive]="base os core settings activity analysis drives history"
  [search]="base os core settings activity analysis drives history archive"
  [account]="base os core settings activity analysis drives history"
  [webdav]="base os core settings activity analysis drives history"
  [previews]="base os core settings activity analysis drives history"
  [capture]="base os core settings activity analysis drives history previews"
  [watch]="base os core settings activity analysis drives webdav history previews capture"
  [cloud]="base os core settings activity analysis drives account webdav history previews capture watch"
  [collab]="base os core settings activity analysis drives account webdav history previews capture watch cloud desktop_shell"
  [hub]="base os core settings activity analysis drives account webdav history previews capture watch cloud"
  [history_commands]="base os core settings activity analysis drives history archive search webdav previews capture watch"
  [semantic_merge]="base os core settings activity analysis drives history archive search webdav previews capture watch history_commands"
  [cloud_files]="base os core settings activity analysis drives history archive search webdav previews capture watch history_commands"
  [cloud_files_provider]="base os"
  [host_bridge]="base os core settings activity analysis drives history archive search webdav previews capture watch history_commands semantic_merge"
  [desktop_shell]="base os core settings activity analysis drives history archive search previews capture watch history_commands"
  [shell]="base os core"
  [plugin_installers]="base os core"
  [app_updates]="base os core settings activity analysis drives account webdav history previews capture watch cloud plugin_installers"
  [app]="base os core settings activity analysis drives history archive search account webdav previews capture watch cloud collab hub history_commands semantic_merge cloud_files host_bridge desktop_shell shell plugin_installers app_updates"
)
# Test folders that are not a layer of their own.
declare -A test_allowed=(
  [support]="base os core settings activity analysis drives history archive search account webdav previews capture watch cloud collab hub history_commands semantic_merge cloud_files host_bridge desktop_shell shell plugin_installers app_updates app"
  [e2e]="base support"
  [fuzz]="base os core settings activity analysis drives history archive search account webdav previews capture watch history_commands semantic_merge cloud_files host_bridge desktop_shell plugin_installers app_updates app support"
  [ui]="base os core settings activity analysis drives history archive search account webdav previews capture watch cloud history_commands semantic_merge cloud_files host_bridge desktop_shell shell app_updates app support"
)

# One awk pass over every source file (a process per file made this check take half a
# minute). Each file is checked against its folder's list, the messages as before.
map_text() {  # name of an associative array -> "key=value;..."
  local -n map=$1
  local k
  for k in "${!map[@]}"; do printf '%s=%s;' "$k" "${map[$k]}"; done
}
mapfile -t files < <(find src -name '*.h' -o -name '*.cc' | sort; find tests -name '*.h' -o -name '*.cc' | sort)
dirs=$(find src tests -mindepth 1 -maxdepth 1 -type d -printf '%f ')
status=0
awk -v A="$(map_text allowed)" -v T="$(map_text test_allowed)" -v D="$dirs" '
  function load(text, into, has,   n, i, kv, parts) {
    n = split(text, parts, ";")
    for (i = 1; i <= n; i++) {
      if (parts[i] == "") continue
      split(parts[i], kv, "=")
      into[kv[1]] = kv[2]; has[kv[1]] = 1
    }
  }
  function check(file, layer, list,   line, inc, dep) {
    while ((getline line < file) > 0) {
      if (line !~ /^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]*"/) continue
      inc = line
      sub(/^[[:space:]]*#[[:space:]]*include[[:space:]]*"/, "", inc)
      sub(/".*/, "", inc)
      dep = inc; sub(/\/.*/, "", dep)
      if (dep == layer) continue
      if (index(" " list " ", " " dep " ")) continue
      # Only our own folders are layers; "gtest/..." or "nlohmann/..." are not ours.
      if (!(dep in ours)) continue
      printf "layer check: %s includes \"%s\", but %s may not use %s\n", file, inc, layer, dep > "/dev/stderr"
      status = 1
    }
    close(file)
  }
  BEGIN {
    load(A, allowed, in_map); load(T, test_allowed, in_test_map)
    n = split(D, d, " "); for (i = 1; i <= n; i++) ours[d[i]] = 1
    for (i = 1; i < ARGC; i++) {
      file = ARGV[i]
      top = file; sub(/\/.*/, "", top)
      rel = substr(file, length(top) + 2)
      layer = rel; sub(/\/.*/, "", layer)
      if (top == "src") {
        if (!(layer in in_map)) {
          if (rel ~ /\//) { print "layer check: src/" layer " is not in the layer map" > "/dev/stderr"; status = 1 }
          continue
        }
        check(file, layer, allowed[layer])
      } else {
        if (rel !~ /\//) continue
        if (layer in in_map) check(file, layer, allowed[layer] " support")
        else if (layer in in_test_map) check(file, layer, test_allowed[layer])
        else { print "layer check: tests/" layer " is not in the layer map" > "/dev/stderr"; status = 1 }
      }
    }
    exit status
  }' "${files[@]}" || status=1

# The desktop toolkit stays in the shell (and the programs that open windows).
if grep -rlE '#include <(gtk|webkit2|libdbusmenu-glib)/' src | grep -vE '^src/(shell|app)/'; then
  echo "layer check: GTK/WebKit headers outside src/shell and src/app" >&2
  status=1
fi
[ $status -eq 0 ] && echo "layer check: every include keeps to the layer map"
exit $status
