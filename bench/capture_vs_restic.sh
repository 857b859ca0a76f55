#!/usr/bin/env bash
# Capturing a 1 GiB file (the whole recording of a version, and the chunk store
# alone) beside two yardsticks, in one run:
# the disk's fsync write speed and restic backing up the same files into local
# repositories: the new file, then in its place a re-save with 1 % of its bytes
# changed, in one run in the middle (one repository) or in 128 small runs scattered
# over the file (another). The rates and the bytes each re-save added are set beside
# restic's.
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

source "$(cd "$(dirname "$0")" && pwd)/restic_run_folder.sh"
restic_run_folder capture

# kelvo_bench writes new.bin, resaved.bin and scattered.bin into the folder and leaves
# them there.
KELVO_BENCH_DIR="$work" "${pin[@]}" "$bench" \
  --benchmark_filter='^BM_Capture(AnchorFsync|NewFile|Resave|ScatteredResave)|^BM_RecordLocalVersion' \
  --benchmark_format=csv 2>"$work/kelvo.err" >"$work/kelvo.csv" || { cat "$work/kelvo.err" >&2; exit 1; }
# A counter by benchmark name ("MiB_s", "MiB_written").
kelvo_counter() {
  awk -F, -v name="$1" -v counter="$2" '{ gsub(/"/, "") } NR == 1 { for (i = 1; i <= NF; i++) if ($i == counter) col = i }
    NR > 1 && $1 == name { printf "%.1f", $col }' "$work/kelvo.csv"
}
kelvo_rate() { kelvo_counter "$1" MiB_s; }
kelvo_stored() { kelvo_counter "$1" MiB_written; }
kelvo_chunks() { kelvo_counter "$1" chunks_written | cut -d. -f1; }

# restic: one repository a re-save, the file backed up as new, then replaced by the
# re-save. Each backup's rate and the MiB it added to its repository.
head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$work/restic-password"
export RESTIC_PASSWORD_FILE="$work/restic-password" RESTIC_CACHE_DIR="$work/restic-cache"
mkdir "$work/tree"
restic_backup() {  # prints "<MiB/s> <MiB added>"
  local start end before after
  sync
  before=$(du -sb "$RESTIC_REPOSITORY" | cut -f1)
  start=$(date +%s.%N)
  "${pin[@]}" restic backup --quiet --host bench "$work/tree" >/dev/null
  end=$(date +%s.%N)
  after=$(du -sb "$RESTIC_REPOSITORY" | cut -f1)
  awk -v s="$start" -v e="$end" -v b="$before" -v a="$after" \
    'BEGIN { printf "%.1f %.1f\n", 1024 / (e - s), (a - b) / 1048576 }'
}
restic_pair() {  # repository name, re-saved file: sets restic_new_* and restic_resave_*
  export RESTIC_REPOSITORY="$work/$1"
  "${pin[@]}" restic init --quiet >/dev/null
  cp "$work/new.bin" "$work/tree/capture.bin"
  read -r restic_new_rate restic_new_mib < <(restic_backup)
  cp "$work/$2" "$work/tree/capture.bin"
  read -r restic_resave_rate restic_resave_mib < <(restic_backup)
}
restic_pair restic-repo resaved.bin
restic_new=$restic_new_rate restic_new_stored=$restic_new_mib
restic_resave=$restic_resave_rate restic_resave_stored=$restic_resave_mib
restic_pair restic-repo-scattered scattered.bin
restic_scattered=$restic_resave_rate restic_scattered_stored=$restic_resave_mib

fsync=$(kelvo_rate BM_CaptureAnchorFsyncWrite1GiB/iterations:3/real_time)
row() { printf '%-44s %9s MiB/s  %s\n' "$1" "$2" "${3:-}"; }
times_restic() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f x restic (goal >= 2)", a / b }'; }
times_fsync() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f x fsync (goal >= 0.8)", a / b }'; }
echo
echo "rates:"
row "disk: write + fdatasync 1 GiB" "$fsync"
row "restic: new 1 GiB file" "$restic_new"
row "restic: re-save, 1 % in one run" "$restic_resave"
row "restic: re-save, 1 % scattered" "$restic_scattered"
for t in 1 3; do
  new=$(kelvo_rate "BM_CaptureNewFile1GiB/$t/iterations:3/real_time")
  resave=$(kelvo_rate "BM_CaptureResave1GiB/$t/iterations:3/real_time")
  scattered=$(kelvo_rate "BM_CaptureScatteredResave1GiB/$t/iterations:3/real_time")
  row "kelvo: new file, $t hash thread(s)" "$new" "$(times_fsync "$new" "$fsync")"
  row "kelvo: re-save one run, $t hash thread(s)" "$resave" "$(times_restic "$resave" "$restic_resave")"
  row "kelvo: re-save scattered, $t hash thread(s)" "$scattered" "$(times_restic "$scattered" "$restic_scattered")"
done
new=$(kelvo_rate "BM_RecordLocalVersionNewFile1GiB/iterations:3/real_time")
resave=$(kelvo_rate "BM_RecordLocalVersionResave1GiB/iterations:3/real_time")
scattered=$(kelvo_rate "BM_RecordLocalVersionScatteredResave1GiB/iterations:3/real_time")
over_cdc=$(kelvo_rate "BM_CaptureScatteredResaveOverFastCdc1GiB/3/iterations:3/real_time")
over_fixed=$(kelvo_rate "BM_CaptureScatteredResaveOverFixed1GiB/3/iterations:3/real_time")
row "kelvo: re-save scattered over FastCDC, 3" "$over_cdc" "$(times_restic "$over_cdc" "$restic_scattered")"
row "kelvo: re-save scattered over fixed, 3" "$over_fixed" "$(times_restic "$over_fixed" "$restic_scattered")"
row "record_local_version: new file" "$new" "$(times_fsync "$new" "$fsync")"
row "record_local_version: re-save one run" "$resave" "$(times_restic "$resave" "$restic_resave")"
row "record_local_version: re-save scattered" "$scattered" "$(times_restic "$scattered" "$restic_scattered")"

stored_row() { printf '%-44s %9s MiB  %s\n' "$1" "$2" "${3:-}"; }
times_stored() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f x restic (goal <= 1.1)", a / b }'; }
echo
echo "bytes each re-save stored:"
stored_row "restic: re-save, 1 % in one run" "$restic_resave_stored"
stored_row "restic: re-save, 1 % scattered" "$restic_scattered_stored"
for t in 1 3; do
  name="BM_CaptureResave1GiB/$t/iterations:3/real_time"
  resave=$(kelvo_stored "$name")
  stored_row "kelvo: re-save one run, $t hash thread(s)" "$resave" \
    "$(times_stored "$resave" "$restic_resave_stored"), $(kelvo_chunks "$name") chunks"
  name="BM_CaptureScatteredResave1GiB/$t/iterations:3/real_time"
  scattered=$(kelvo_stored "$name")
  stored_row "kelvo: re-save scattered, $t hash thread(s)" "$scattered" \
    "$(times_stored "$scattered" "$restic_scattered_stored"), $(kelvo_chunks "$name") chunks"
done
name="BM_CaptureScatteredResaveOverFastCdc1GiB/3/iterations:3/real_time"
over_cdc=$(kelvo_stored "$name")
stored_row "kelvo: re-save scattered over FastCDC, 3" "$over_cdc" \
  "$(times_stored "$over_cdc" "$restic_scattered_stored"), $(kelvo_chunks "$name") chunks"
name="BM_CaptureScatteredResaveOverFixed1GiB/3/iterations:3/real_time"
over_fixed=$(kelvo_stored "$name")
stored_row "kelvo: re-save scattered over fixed, 3" "$over_fixed" \
  "$(times_stored "$over_fixed" "$restic_scattered_stored"), $(kelvo_chunks "$name") chunks"
resave=$(kelvo_stored "BM_RecordLocalVersionResave1GiB/iterations:3/real_time")
scattered=$(kelvo_stored "BM_RecordLocalVersionScatteredResave1GiB/iterations:3/real_time")
stored_row "record_local_version: re-save one run" "$resave" "$(times_stored "$resave" "$restic_resave_stored")"
stored_row "record_local_version: re-save scattered" "$scattered" \
  "$(times_stored "$scattered" "$restic_scattered_stored")"
echo "(restic new file: $restic_new_stored MiB)"
echo
echo "chosen cut and skip reason (chunk store), how the recording stored it:"
awk -F, '{ gsub(/"/, "") } NR == 1 { for (i = 1; i <= NF; i++) if ($i == "label") col = i }
  NR > 1 && $col != "" { print "  " $1 ": " $col }' "$work/kelvo.csv"
