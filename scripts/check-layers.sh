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
  [drives]="base os core settings activity"
  [history]="base os core settings activity drives"
  [account]="base os core settings activity drives history"
  [webdav]="base os core settings activity drives"
  [shell]="base os core"
  [app]="base os core settings activity drives history account webdav shell"
)
# Test folders that are not a layer of their own.
declare -A test_allowed=(
  [support]="base os core settings activity drives history account webdav shell app"
  [e2e]="base support"
  [fuzz]="base os core settings activity drives history account webdav app support"
  [ui]="base os core settings activity drives history account webdav shell app support"
)

status=0
check_file() {  # file layer allowed-list
  local file=$1 layer=$2 list=$3 inc dep
  while IFS= read -r inc; do
    dep=${inc%%/*}
    [ "$dep" = "$layer" ] && continue
    case " $list " in *" $dep "*) continue ;; esac
    # Only our own folders are layers; "gtest/…" or "nlohmann/…" are not ours.
    [ -d "src/$dep" ] || [ -d "tests/$dep" ] || continue
    echo "layer check: $file includes \"$inc\", but $layer may not use $dep" >&2
    status=1
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
}

while IFS= read -r file; do
  rel=${file#src/}
  layer=${rel%%/*}
  if [ -z "${allowed[$layer]+set}" ]; then
    case "$rel" in */*) echo "layer check: src/$layer is not in the layer map" >&2; status=1 ;; esac
    continue
  fi
  check_file "$file" "$layer" "${allowed[$layer]}"
done < <(find src -name '*.h' -o -name '*.cc' | sort)

while IFS= read -r file; do
  rel=${file#tests/}
  layer=${rel%%/*}
  case "$rel" in */*) ;; *) continue ;; esac
  if [ -n "${allowed[$layer]+set}" ]; then
    check_file "$file" "$layer" "${allowed[$layer]} support"
  elif [ -n "${test_allowed[$layer]+set}" ]; then
    check_file "$file" "$layer" "${test_allowed[$layer]}"
  else
    echo "layer check: tests/$layer is not in the layer map" >&2; status=1
  fi
done < <(find tests -name '*.h' -o -name '*.cc' | sort)

# The desktop toolkit stays in the shell (and the programs that open windows).
if grep -rlE '#include <(gtk|webkit2|libayatana-appindicator|libnotify)/' src | grep -vE '^src/(shell|app)/'; then
  echo "layer check: GTK/WebKit headers outside src/shell and src/app" >&2
  status=1
fi
[ $status -eq 0 ] && echo "layer check: every include keeps to the layer map"
exit $status
