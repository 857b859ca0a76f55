#!/usr/bin/env bash
# `make test` as CI runs it on a new machine: a fresh clone of HEAD (what is committed,
# nothing else of this checkout) in a new folder, an empty HOME, no compiler cache.
#
#   scripts/fresh-check.sh              all cores
#   CORES=0,1 scripts/fresh-check.sh    pinned to those CPUs, as on a 2-core machine
#   KEEP=1 scripts/fresh-check.sh       keep the clone (it is kept anyway when the run fails)
#   FRESH_DIR=/path scripts/fresh-check.sh   clone there instead of a new temporary folder
# Prints the wall time of the run and the closing lines of the tests; exits with make's code.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dir=${FRESH_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/kelvo-fresh-XXXXXX")}
home=$(mktemp -d "${TMPDIR:-/tmp}/kelvo-fresh-home-XXXXXX")

pin=()
jobs=$(nproc)
if [ -n "${CORES:-}" ]; then
  pin=(taskset -c "$CORES")
  jobs=$("${pin[@]}" nproc)
fi

git clone -q --no-hardlinks "$root" "$dir/kelvo"
# CI lays a copy of shared/ beside the clone; so does this check, when there is one.
if [ -d "$root/../shared" ] && [ ! -e "$dir/shared" ]; then cp -r "$root/../shared" "$dir/shared"; fi
echo "fresh-check: $(git -C "$dir/kelvo" log -1 --format='%h %s'), in $dir/kelvo, HOME=$home, $jobs cores; load: $(cut -d' ' -f1-3 /proc/loadavg)"

log="$dir/make-test.log"
start=$(date +%s)
rc=0
(
  cd "$dir/kelvo"
  env -u CCACHE_DIR -u CCACHE_BASEDIR -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_CACHE_HOME -u XDG_STATE_HOME \
      -u XDG_RUNTIME_DIR -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY \
      HOME="$home" CI=true CCACHE_DISABLE=1 JOBS="$jobs" "${pin[@]}" make test </dev/null
) >"$log" 2>&1 || rc=$?
end=$(date +%s)

grep -E "tests passed|tests failed|^fuzz:|The following tests FAILED|^\s+[0-9]+ - |real home:" "$log" | tail -25 || true
echo "fresh-check: make test exited $rc after $(( (end - start) / 60 )) min $(( (end - start) % 60 )) s (log $log)"
if [ -n "$(ls -A "$home" 2>/dev/null)" ]; then
  echo "fresh-check: the empty HOME now holds: $(cd "$home" && find . -maxdepth 3 | sed 1d | head -20 | tr '\n' ' ')"
fi
rm -rf "$home"
if [ "$rc" -eq 0 ] && [ -z "${KEEP:-}" ] && [ -z "${FRESH_DIR:-}" ]; then rm -rf "$dir"; fi
exit "$rc"
