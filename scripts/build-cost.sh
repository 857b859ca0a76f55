#!/usr/bin/env bash
# The cost of a fresh build and test run on two cores, as CI and a new clone see it:
# a new build folder, no compiler cache, compiles and tests pinned to two CPUs.
# Prints the wall time of the build and of the tests, the CPU-seconds of all compile
# steps (ninja's own durations) and the ten slowest steps.
#
#   scripts/build-cost.sh [build-folder]     (default: build-cost/, removed first)
#   CORES=0,1 JOBS=2 BUILD_TYPE=RelWithDebInfo scripts/build-cost.sh
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dir=${1:-"$root/build-cost"}
cores=${CORES:-0,1}
jobs=${JOBS:-2}
build_type=${BUILD_TYPE:-RelWithDebInfo}
export CCACHE_DISABLE=1

pin=()
if command -v taskset >/dev/null 2>&1; then pin=(taskset -c "$cores"); fi

rm -rf "$dir"
mkdir -p "$dir"
echo "build-cost: $dir, cores $cores, -j$jobs, $build_type, ccache disabled; load: $(cut -d' ' -f1-3 /proc/loadavg)"

t0=$(date +%s%N)
export KELVO_STEP_CPU_LOG="$dir/build-cost.cpu.log"
"${pin[@]}" cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" \
  -DCMAKE_CXX_COMPILER_LAUNCHER="$root/scripts/step-cpu.sh" -DCMAKE_CXX_LINKER_LAUNCHER="$root/scripts/step-cpu.sh" >/dev/null
: >"$KELVO_STEP_CPU_LOG"
"${pin[@]}" ninja -C "$dir" -j "$jobs" >"$dir/build-cost.build.log" 2>&1 || { tail -40 "$dir/build-cost.build.log"; exit 1; }
t1=$(date +%s%N)
test_rc=0
"${pin[@]}" ctest --test-dir "$dir" -j "$jobs" --output-on-failure >"$dir/build-cost.test.log" 2>&1 || test_rc=$?
t2=$(date +%s%N)
tail -3 "$dir/build-cost.test.log"
# The short fuzz runs and sanitizer tests that end `make test`, with their own fresh clang build.
FUZZ_BUILD_DIR="$dir/fuzz" JOBS="$jobs" "${pin[@]}" bash "$root/scripts/fuzz.sh" short \
  >"$dir/build-cost.fuzz.log" 2>&1 || { tail -20 "$dir/build-cost.fuzz.log"; test_rc=1; }
t3=$(date +%s%N)

# .ninja_log (v5): start ms, end ms, mtime, output, command hash; a step that wrote several
# outputs is listed once per output, so steps are counted by command hash.
awk -v build="$(( (t1 - t0) / 1000000 ))" -v tests="$(( (t2 - t1) / 1000000 ))" \
    -v fuzz="$(( (t3 - t2) / 1000000 ))" '
  NR == 1 { next }
  !($5 in seen) {
    seen[$5] = 1; d = ($2 - $1) / 1000; total += d; n++
    if ($4 ~ /^tests\/.*\.o$/) { tsum += d; tn++ }
    if ($4 ~ /\.o$|\.gch$/) csum += d
  }
  END {
    build /= 1000; tests /= 1000; fuzz /= 1000
    printf "build (configure + compile + link): %6.0f s wall\n", build
    printf "tests (ctest -j):                   %6.0f s wall\n", tests
    printf "fuzz (build, short runs, tests):    %6.0f s wall\n", fuzz
    printf "total:                              %6.0f s wall (%.1f min)\n", build + tests + fuzz, (build + tests + fuzz) / 60
    printf "%d steps, %.0f CPU-s in all; compiles %.0f CPU-s; test compiles: %d steps, %.0f CPU-s\n",
           n, total, csum, tn, tsum
  }' "$dir/.ninja_log"

echo "ten slowest steps (wall s):"
awk 'NR > 1 && !($5 in seen) { seen[$5] = 1; printf "%7.1f  %s\n", ($2 - $1) / 1000, $4 }' "$dir/.ninja_log" |
  sort -rn | head -10
# The CPU time of each compile and link (scripts/step-cpu.sh): what a step costs whatever
# else runs on the machine.
awk -F'\t' '{ d = $1; total += d; n++
    if ($2 ~ /^tests\/.*\.o$/) { tsum += d; tn++ }
    if ($2 ~ /\.o$|\.gch$/) csum += d }
  END { printf "CPU time (user+sys): %d steps, %.0f CPU-s; compiles %.0f CPU-s; test compiles: %d steps, %.0f CPU-s\n",
               n, total, csum, tn, tsum }' "$KELVO_STEP_CPU_LOG"
echo "ten costliest steps (CPU s):"
sort -rn "$KELVO_STEP_CPU_LOG" | head -10 | awk -F'\t' '{ printf "%7.1f  %s\n", $1, $2 }'
echo "test compiles over 8 CPU-s: $(awk -F'\t' '$2 ~ /^tests\/.*\.o$/ && $1 > 8' "$KELVO_STEP_CPU_LOG" | wc -l)"
exit "$test_rc"
