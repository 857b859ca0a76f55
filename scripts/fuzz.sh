#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang in build-fuzz (ccache when present)
# and runs each from its seed corpus fuzz/corpus/<target>/; then the robustness tests
# built there with the same sanitizers (AddressSanitizer, UndefinedBehaviorSanitizer).
#   scripts/fuzz.sh         each target for FUZZ_SECONDS (default 60); new inputs are
#                           kept in build-fuzz/corpus/<target>/ for the next run
#   scripts/fuzz.sh short   each for FUZZ_SHORT_SECONDS (default 3) from the committed
#                           corpus only, with a fixed seed (what make test runs)
# A finding (crash, sanitizer report, leak, an input over 10 s) fails the script; its
# input is left in build-fuzz/findings/<target>/. FUZZ_TARGETS limits the run.
# A sanitizer report, a leak or a failed test in a test program fails it too (its log is
# build-fuzz/findings/<program>/last-run.log); FUZZ_TESTS names the programs (empty: none).
set -euo pipefail

mode=${1:-full}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
jobs=${JOBS:-$(nproc)}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}

if [ ! -f "$build/build.ninja" ]; then
  CC=clang-14 CXX=clang++-14 cmake -S "$root/fuzz" -B "$build" -G Ninja >/dev/null
fi
if ! out=$(cmake --build "$build" -j "$jobs" 2>&1); then
  echo "$out" >&2
  echo "fuzz: the fuzz targets did not build" >&2
  exit 1
fi

targets=${FUZZ_TARGETS:-"record_kit_fuzz multistatus_fuzz command_payload_fuzz delta_manifest_fuzz psd_thumbnail_fuzz pdf_font_names_fuzz psd_text_engine_fuzz psd_layers_fuzz psd_compose_fuzz pdf_first_page_fuzz bridge_request_fuzz"}
failed=0
for t in $targets; do
  mkdir -p "$build/findings/$t"
  if [ "$mode" = short ]; then
    work=$(mktemp -d)
    args=(-seed=1 -max_total_time="${FUZZ_SHORT_SECONDS:-3}")
  else
    work="$build/corpus/$t"
    mkdir -p "$work"
    args=(-max_total_time="${FUZZ_SECONDS:-60}")
  fi
  log="$build/findings/$t/last-run.log"
  if "$build/$t" "${args[@]}" -timeout=10 -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 \
       -artifact_prefix="$build/findings/$t/" "$work" "$root/fuzz/corpus/$t" >"$log" 2>&1; then
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz: $t: ${execs:-?} executions, nothing found"
  else
    echo "fuzz: $t: FOUND a fault (log $log, input in $build/findings/$t/)"
    grep -E "^==[0-9]+==ERROR|SUMMARY|runtime error|deadly signal|Test unit written" "$log" | head -8 || true
    failed=1
  fi
  [ "$mode" = short ] && rm -rf "$work"
done

# The same sanitizers under the tests that feed damaged input to the readers: a report
# ends the program (-fno-sanitize-recover=all), so a test passes only if none was made.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
tests=${FUZZ_TESTS-"analysis_sanitized_tests psd_sanitized_tests previews_sanitized_tests"}
for t in $tests; do
  mkdir -p "$build/findings/$t"
  log="$build/findings/$t/last-run.log"
  if "$build/$t" >"$log" 2>&1; then
    passed=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\{0,1\}\..*/\1/p' "$log")
    echo "fuzz: $t: ${passed:-?} tests passed under the sanitizers, nothing found"
  else
    echo "fuzz: $t: FAILED: a sanitizer report or a failed test (log $log)"
    # Each failed test (or the one running when the program ended) with the reports made
    # while it ran; reports of tests that passed (a child's deliberate overrun) are left out.
    awk '/^\[ RUN      \]/ { test = $4; reports = ""; next }
         /^\[       OK \]/ { test = ""; reports = ""; next }
         /^==[0-9]+==ERROR|^SUMMARY:|runtime error:/ { reports = reports "    " $0 "\n"; next }
         /^\[  FAILED  \] .* \([0-9]+ ms\)$/ { printf "  failed: %s\n%s", $4, reports; test = ""; reports = ""; next }
         END { if (test != "") printf "  ended in: %s\n", test; printf "%s", reports }' "$log" | head -12
    failed=1
  fi
done
exit $failed
