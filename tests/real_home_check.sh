#!/usr/bin/env bash
# The home of the user running the tests stays as it was: every test process works in a
# private home (tests/support/private_home.h), so nothing under the real one may change.
#
#   real_home_check.sh before STATE   records what the home holds into STATE
#   real_home_check.sh after STATE    fails, listing each entry made, changed or removed
#
# Entries are compared four levels deep by type, size and modification time (a folder's
# time changes when an entry is made or removed in it, so deeper writes show too).
# KELVO_REAL_HOME_IGNORE: names under the home, separated by spaces, that other programs
# of this machine write to while the tests run (the developer's editor or shell state).
set -euo pipefail

mode=${1:?before or after}
state=${2:?the state file}
home=${HOME:-}
if [ -z "$home" ] || [ ! -d "$home" ]; then
  echo "real home: HOME is unset or not a folder; nothing to check"
  exit 0
fi

snapshot() {
  local prune=()
  for name in ${KELVO_REAL_HOME_IGNORE:-}; do
    prune+=(-path "$home/$name" -prune -o)
  done
  # The home folder's own time changes with any entry made in it: its entries show that.
  find "$home" -mindepth 1 -maxdepth 4 "${prune[@]}" -printf '%y %s %T@ %P\n' 2>/dev/null | LC_ALL=C sort -k4
}

case "$mode" in
  before)
    snapshot >"$state"
    echo "real home: $(wc -l <"$state") entries of $home recorded"
    ;;
  after)
    if [ ! -f "$state" ]; then
      echo "real home: no record from before the run ($state)"
      exit 1
    fi
    now=$(mktemp)
    trap 'rm -f "$now"' EXIT
    snapshot >"$now"
    # Each line: type, size, time, then the path (which may hold spaces).
    all=$(awk '
      { path = $0; for (i = 0; i < 3; i++) sub(/^[^ ]* /, "", path); facts = $1 " " $2 " " $3 }
      FILENAME == ARGV[1] { before[path] = facts; next }
      !(path in before) { print "made: " path; next }
      before[path] != facts { print "changed: " path }
      { delete before[path] }
      END { for (p in before) print "removed: " p }' "$state" "$now" | LC_ALL=C sort -k2)
    if [ -n "$all" ]; then
      echo "real home: $home changed during the test run:"
      echo "$all" | head -50
      exit 1
    fi
    echo "real home: $home unchanged ($(wc -l <"$now") entries)"
    ;;
  *)
    echo "usage: real_home_check.sh before|after STATE" >&2
    exit 2
    ;;
esac
