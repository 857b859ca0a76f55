#!/usr/bin/env bash
# Compiler and linker launcher of scripts/build-cost.sh: runs one build step and appends
# its CPU time (user + sys of the step's processes, seconds) and its output file to
# $KELVO_STEP_CPU_LOG. Unlike ninja's step durations, this does not grow when other
# builds share the cores.
out=?
prev=
for a in "$@"; do
  [ "$prev" = -o ] && out=$a
  prev=$a
done
"$@"
rc=$?
if [ -n "${KELVO_STEP_CPU_LOG:-}" ]; then
  # The second line of `times`: the children's user and system time, "XmY.YYYs XmY.YYYs".
  tfile=$(mktemp)
  times >"$tfile"
  sed -n 2p "$tfile" | awk -v out="$out" '{
    split($1, u, /[ms]/); split($2, s, /[ms]/)
    printf "%.2f\t%s\n", u[1] * 60 + u[2] + s[1] * 60 + s[2], out }' >>"$KELVO_STEP_CPU_LOG"
  rm -f "$tfile"
fi
exit $rc
