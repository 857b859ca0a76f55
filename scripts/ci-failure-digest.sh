#!/usr/bin/env bash
# After a failed `make test`: what each failed test said where it failed (the assertion
# lines and a few after each), short enough to stay at the end of a CI log, then the
# list of failed tests again as its last lines.
#
#   scripts/ci-failure-digest.sh [build dir]
set -uo pipefail
build=${1:-build}
log="$build/Testing/Temporary/LastTest.log"
failed="$build/Testing/Temporary/LastTestsFailed.log"
[ -f "$log" ] && [ -f "$failed" ] || exit 0

echo "== what the failed tests said =="
cut -d: -f2- "$failed" | head -20 | while read -r name; do
  echo "-- $name"
  # The test's own output, between its "Output:" rule and "<end of output>".
  awk -v name="$name" '
    $0 ~ "^[0-9]+/[0-9]+ Test: " && substr($0, index($0, "Test: ") + 6) == name { inside = 1; next }
    inside && /^<end of output>/ { exit }
    inside { print }
  ' "$log" |
    grep -E -A6 "Failure$|Failure |ERROR|error:|terminate called|Sanitizer|Segmentation|Timeout|did not end" |
    grep -v "^\[  FAILED  \] [0-9]* test" | cut -c1-300 | head -40
done
echo "== failed tests =="
cut -d: -f2- "$failed" | head -40
