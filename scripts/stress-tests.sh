#!/usr/bin/env bash
# Looks for tests that fail only under load: runs the whole ctest suite RUNS times
# (default 5) at -j(2 × cores) while stress-ng keeps every core busy, and prints each
# failure with its run, then how often each test failed.
#
#   scripts/stress-tests.sh                 5 loaded runs of build/
#   RUNS=20 scripts/stress-tests.sh -R Fuzz another ctest selection, more runs
#   LOAD=0 scripts/stress-tests.sh          no added load
#   BUILD_DIR=build-x CORES=0,1 scripts/stress-tests.sh   another build, pinned to two CPUs
# Exits non-zero when any run had a failure. Logs: <build>/stress/run-N.log.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD_DIR:-$root/build}
runs=${RUNS:-5}
load=${LOAD:-1}
pin=()
[ -n "${CORES:-}" ] && pin=(taskset -c "$CORES")
cores=$("${pin[@]}" nproc)
jobs=${JOBS:-$((2 * cores))}

if [ ! -f "$build/build.ninja" ]; then
  make -C "$root" build BUILD_DIR="$build"
else
  cmake --build "$build" -j "$cores" >/dev/null
fi

stress=
stop_load() { [ -n "$stress" ] && kill "$stress" 2>/dev/null; wait 2>/dev/null || true; }
trap stop_load EXIT
if [ "$load" != 0 ]; then
  command -v stress-ng >/dev/null || { echo "stress-tests: stress-ng is missing (scripts/install-deps.sh installs it)" >&2; exit 2; }
  "${pin[@]}" stress-ng --cpu "$cores" --quiet &
  stress=$!
fi

mkdir -p "$build/stress"
failures="$build/stress/failures.txt"
: >"$failures"
for run in $(seq 1 "$runs"); do
  log="$build/stress/run-$run.log"
  start=$(date +%s)
  rc=0
  "${pin[@]}" ctest --test-dir "$build" -j "$jobs" --output-on-failure "$@" >"$log" 2>&1 || rc=$?
  summary=$(grep -E "tests passed" "$log" | tail -1 || true)
  echo "stress-tests: run $run/$runs: ${summary:-no summary} ($(( $(date +%s) - start )) s, load $(cut -d' ' -f1 /proc/loadavg))"
  { sed -n '/The following tests FAILED/,$p' "$log" | grep -E '^\s+[0-9]+ - ' || true; } | sed -E 's/^\s+[0-9]+ - //' |
    while read -r line; do
      echo "  failed: $line"
      echo "$line" | cut -d' ' -f1 >>"$failures"
    done
  if [ "$rc" -ne 0 ] && ! grep -q "The following tests FAILED" "$log"; then
    echo "  ctest exited $rc (see $log)"
    echo "(ctest exited $rc)" >>"$failures"
  fi
done

if [ -s "$failures" ]; then
  echo "stress-tests: failures over $runs runs:"
  sort "$failures" | uniq -c | sort -rn
  exit 1
fi
echo "stress-tests: $runs runs, no failure"
