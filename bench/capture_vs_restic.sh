#!/usr/bin/env bash
# Capturing a 1 GiB file (the whole recording of a version, and the chunk store
# alone) beside two yardsticks, in one run:
# the disk's fsync write speed and restic backing up the same two files (the new
# file, then its 1 %-changed re-save in its place) into a local repository.
#
#   bench/capture_vs_restic.sh [build folder]      (default: build)
#   KELVO_BENCH_CPUS=2-5 pins every process of the run to those processors.
#
# Everything lives in a temporary folder on the data root's disk, removed at the
# end. The repository's password is generated into a file there for this run.
set -euo pipefail

build="${1:-build}"
bench="$build/bench/kelvo_bench"
[ -x "$bench" ] || { echo "capture_vs_restic: build kelvo_bench first (make bench)" >&2; exit 1; }
command -v restic >/dev/null || { echo "capture_vs_restic: restic missing (scripts/install-deps.sh)" >&2; exit 1; }

# The data root's disk: its nearest existing folder.
near="${XDG_DATA_HOME:-$HOME/.local/share}/app.kelvo.desktop/KELVO"
while [ ! -d "$near" ]; do near="$(dirname "$near")"; done
work="$(mktemp -d "$near/kelvo-capture-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT

pin=()
if [ -n "${KELVO_BENCH_CPUS:-}" ]; then pin=(taskset -c "$KELVO_BENCH_CPUS"); fi
echo "folder: $work (disk of $near); cpus: ${KELVO_BENCH_CPUS:-all}; load: $(cut -d' ' -f1-3 /proc/loadavg)"

# kelvo_bench writes new.bin and resaved.bin into the folder and leaves them there.
KELVO_BENCH_DIR="$work" "${pin[@]}" "$bench" --benchmark_filter='BM_Capture|BM_RecordLocalVersion' \
  --benchmark_format=csv 2>"$work/kelvo.err" >"$work/kelvo.csv" || { cat "$work/kelvo.err" >&2; exit 1; }
# The rates by benchmark name ("MiB_s" counter column).
kelvo_rate() {
  awk -F, -v name="$1" '{ gsub(/"/, "") } NR == 1 { for (i = 1; i <= NF; i++) if ($i == "MiB_s") col = i }
    NR > 1 && $1 == name { printf "%.1f", $col }' "$work/kelvo.csv"
}

# restic: one repository, the file backed up as new, then replaced by its re-save.
head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$work/restic-password"
export RESTIC_REPOSITORY="$work/restic-repo" RESTIC_PASSWORD_FILE="$work/restic-password" RESTIC_CACHE_DIR="$work/restic-cache"
"${pin[@]}" restic init --quiet >/dev/null
mkdir "$work/tree"
cp "$work/new.bin" "$work/tree/capture.bin"
restic_backup() {
  local start end
  sync
  start=$(date +%s.%N)
  "${pin[@]}" restic backup --quiet --host bench "$work/tree" >/dev/null
  end=$(date +%s.%N)
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.1f", 1024 / (e - s) }'
}
restic_new=$(restic_backup)
cp "$work/resaved.bin" "$work/tree/capture.bin"
restic_resave=$(restic_backup)

fsync=$(kelvo_rate BM_CaptureAnchorFsyncWrite1GiB/iterations:3/real_time)
row() { printf '%-34s %9s MiB/s  %s\n' "$1" "$2" "${3:-}"; }
echo
row "disk: write + fdatasync 1 GiB" "$fsync"
row "restic: new 1 GiB file" "$restic_new"
row "restic: 1 %-changed re-save" "$restic_resave"
for t in 1 3; do
  new=$(kelvo_rate "BM_CaptureNewFile1GiB/$t/iterations:3/real_time")
  resave=$(kelvo_rate "BM_CaptureResave1GiB/$t/iterations:3/real_time")
  row "kelvo: new file, $t hash thread(s)" "$new" \
    "$(awk -v a="$new" -v b="$fsync" 'BEGIN { printf "%.2f x fsync (goal >= 0.8)", a / b }')"
  row "kelvo: re-save, $t hash thread(s)" "$resave" \
    "$(awk -v a="$resave" -v b="$restic_resave" 'BEGIN { printf "%.2f x restic (goal >= 2)", a / b }')"
done
new=$(kelvo_rate "BM_RecordLocalVersionNewFile1GiB/iterations:3/real_time")
resave=$(kelvo_rate "BM_RecordLocalVersionResave1GiB/iterations:3/real_time")
row "record_local_version: new file" "$new" \
  "$(awk -v a="$new" -v b="$fsync" 'BEGIN { printf "%.2f x fsync (goal >= 0.8)", a / b }')"
row "record_local_version: re-save" "$resave" \
  "$(awk -v a="$resave" -v b="$restic_resave" 'BEGIN { printf "%.2f x restic (goal >= 2)", a / b }')"
echo
echo "chosen cut and skip reason (chunk store), how the recording stored it:"
awk -F, '{ gsub(/"/, "") } NR == 1 { for (i = 1; i <= NF; i++) if ($i == "label") col = i }
  NR > 1 && $col != "" { print "  " $1 ": " $col }' "$work/kelvo.csv"
