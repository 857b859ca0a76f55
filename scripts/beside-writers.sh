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

# perl (perl-base, on every Debian machine) writes without starting a process a tick.
perl -e '
  my ($tag, $home) = @ARGV;
  sub put { my ($file, $text) = @_; if (open(my $out, ">", $file)) { print $out $text; close $out; } }
  mkdir $_ for "/tmp/$tag", "/var/tmp/$tag", "$home/.$tag", "$home/.cache";
  for (my $n = 1; ; $n++) {
    put($_, "$n\n") for "/tmp/$tag.tick", "/tmp/$tag/tick", "/var/tmp/$tag/tick", "$home/.$tag/tick";
    mkdir "$home/.cache/$tag";
    put("$home/.cache/$tag.tick", "$n\n");
    rmdir "$home/.cache/$tag";
    unlink "$home/.cache/$tag.tick";
    select(undef, undef, undef, 0.01);
  }' "$tag" "$home" &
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
