#!/usr/bin/env bash
# Runs a command RUNS times (default 1) while another process writes into /tmp,
# /var/tmp and the home (a file rewritten, a file and a folder of ~/.cache made and
# removed) every 10 ms, as other programs on a busy machine do, and, with LOAD=N,
# beside stress-ng --cpu N. For tests that must not take other programs' writes for
# their own:
#   RUNS=20 LOAD=8 scripts/beside-writers.sh build/tests/fuzz_tests --gtest_filter='CommandFuzz*'
# Each run's output goes to $LOGS/run-<n>.log (default a new folder under /tmp); the
# script ends with "N passed, N failed" and fails when a run failed.
set -uo pipefail

[ $# -gt 0 ] || { echo "usage: RUNS=n LOAD=n $0 command [args...]" >&2; exit 2; }
runs=${RUNS:-1}
logs=${LOGS:-$(mktemp -d /tmp/beside-writers-logs-XXXXXX)}
mkdir -p "$logs"
tag="beside-writers-$$"
home=${HOME:-/root}
pids=()

cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "/tmp/$tag" "/tmp/$tag.tick" "/var/tmp/$tag" "$home/.$tag" "$home/.cache/$tag" "$home/.cache/$tag.tick"
}
trap cleanup EXIT INT TERM

(
  mkdir -p "/tmp/$tag" "/var/tmp/$tag" "$home/.$tag"
  n=0
  while :; do
    n=$((n + 1))
    echo "$n" > "/tmp/$tag.tick"
    echo "$n" > "/tmp/$tag/tick"
    echo "$n" > "/var/tmp/$tag/tick"
    echo "$n" > "$home/.$tag/tick"
    mkdir -p "$home/.cache/$tag" && echo "$n" > "$home/.cache/$tag.tick"
    rm -rf "$home/.cache/$tag" "$home/.cache/$tag.tick"
    sleep 0.01
  done
) &
pids+=($!)
if [ -n "${LOAD:-}" ]; then
  stress-ng --cpu "$LOAD" --timeout 0 --quiet &
  pids+=($!)
fi

passed=0
failed=0
for ((i = 1; i <= runs; i++)); do
  start=$(date +%s%N)
  if "$@" > "$logs/run-$i.log" 2>&1; then
    passed=$((passed + 1)); verdict=passed
  else
    failed=$((failed + 1)); verdict=FAILED
  fi
  ms=$((($(date +%s%N) - start) / 1000000))
  printf 'run %d %s in %d.%03d s (%s)\n' "$i" "$verdict" $((ms / 1000)) $((ms % 1000)) "$logs/run-$i.log"
done
writes=$(cat "/tmp/$tag.tick" 2>/dev/null || echo 0)
echo "the writer wrote $writes times"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
