#!/usr/bin/env bash
# A checkpoint of a 1 GiB file as the user meets it: kelvo-invoke recording the version
# of a drive's file in a process of its own (its reply, then its whole run with the
# version's thumbnail drawn), beside `dd conv=fsync` writing the same file and restic
# backing it up, in one run on the same processors. Then a re-save with 1 % of its bytes
# changed in one run in the middle, beside restic backing up that re-save.
#
#   bench/checkpoint_vs_restic.sh [build folder]      (default: build)
#   KELVO_BENCH_CPUS=2-5 pins every process of the run to those processors.
#
# The file is "capture.txt": a text head (what its thumbnail, a text tile, is drawn
# from) then random bytes. Everything lives in a temporary folder on the disk of the
# data root, with a private HOME and XDG folders for kelvo-invoke, removed at the end.
set -euo pipefail

build="${1:-build}"
invoke="$build/kelvo-invoke"
[ -x "$invoke" ] || invoke="$build/src/app/kelvo-invoke"
[ -x "$invoke" ] || { echo "checkpoint_vs_restic: build kelvo-invoke first (make build)" >&2; exit 1; }
command -v restic >/dev/null || { echo "checkpoint_vs_restic: restic missing (scripts/install-deps.sh)" >&2; exit 1; }

source "$(cd "$(dirname "$0")" && pwd)/restic_run_folder.sh"
restic_run_folder checkpoint

home="$work/home"
drive="$home/Studio"
mkdir -p "$drive" "$home/run" && chmod 700 "$home/run"
kelvo_env=(env -i "PATH=$PATH" "HOME=$home" "XDG_DATA_HOME=$home/data" "XDG_CONFIG_HOME=$home/config"
  "XDG_RUNTIME_DIR=$home/run" "KELVO_INVOKE_MEMORY_KEYRING=1")
data_root="$home/data/app.kelvo.desktop/KELVO"

now() { date +%s.%N; }
secs() { awk -v s="$1" -v e="$2" 'BEGIN { printf "%.2f", e - s }'; }

added=$("${kelvo_env[@]}" "$invoke" add_drive \
  "{\"newDrive\":{\"name\":\"Studio\",\"type\":\"local\",\"localMountPath\":\"$drive\"}}" 2>/dev/null)
drive_id=$(printf '%s' "$added" | sed -n 's/.*"id":"\([^"]*\)".*/\1/p')
[ -n "$drive_id" ] || { echo "checkpoint_vs_restic: add_drive failed: $added" >&2; exit 1; }

file="$drive/capture.txt"
for i in $(seq 1 2000); do echo "line $i of the notes, as a writer keeps them"; done >"$file"
head -c $((1024 * 1024 * 1024 - $(stat -c %s "$file"))) /dev/urandom >>"$file"
sync

# One checkpoint through kelvo-invoke: sets reply_s (to its reply) and whole_s (to its end).
checkpoint() {
  local start replied end
  sync
  start=$(now)
  "${kelvo_env[@]}" "${pin[@]}" "$invoke" history_create_user_checkpoint \
    "{\"driveId\":\"$drive_id\",\"fileName\":\"capture.txt\"}" 2>>"$work/kelvo.err" |
    { IFS= read -r line; now >"$work/replied"; printf '%s\n' "$line" >"$work/reply"; cat >/dev/null; }
  end=$(now)
  replied=$(cat "$work/replied")
  grep -q '"id"' "$work/reply" || { echo "checkpoint failed: $(cat "$work/reply")" >&2; cat "$work/kelvo.err" >&2; exit 1; }
  reply_s=$(secs "$start" "$replied")
  whole_s=$(secs "$start" "$end")
}

# dd: the same bytes written with one sync at the end.
sync
start=$(now)
"${pin[@]}" dd if="$file" of="$work/dd.out" bs=4M conv=fsync status=none
dd_s=$(secs "$start" "$(now)")
rm -f "$work/dd.out"

# restic: the new file, then the re-save, into one repository.
head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$work/restic-password"
export RESTIC_PASSWORD_FILE="$work/restic-password" RESTIC_CACHE_DIR="$work/restic-cache"
export RESTIC_REPOSITORY="$work/restic-repo"
"${pin[@]}" restic init --quiet >/dev/null
mkdir "$work/tree"
restic_backup() {
  local start
  sync
  start=$(now)
  "${pin[@]}" restic backup --quiet --host bench "$work/tree" >/dev/null
  secs "$start" "$(now)"
}
cp "$file" "$work/tree/capture.txt"
restic_new_s=$(restic_backup)

checkpoint
new_reply_s=$reply_s new_whole_s=$whole_s

# The re-save: 1 % of the bytes (10 MiB in one run in the middle) written in place.
head -c $((10 * 1024 * 1024)) /dev/urandom >"$work/patch"
dd if="$work/patch" of="$file" bs=1M seek=512 conv=notrunc status=none
dd if="$work/patch" of="$work/tree/capture.txt" bs=1M seek=512 conv=notrunc status=none
restic_resave_s=$(restic_backup)
checkpoint
resave_reply_s=$reply_s resave_whole_s=$whole_s

thumbs=$(grep -c 'version_thumb result=ok .*file=capture.txt' "$data_root/Logs/diagnostics.log" || true)

rate() { awk -v t="$1" 'BEGIN { printf "%.0f", 1024 / t }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
row() { printf '%-52s %7s s %6s MiB/s  %s\n' "$1" "$2" "$(rate "$2")" "${3:-}"; }
echo
echo "a new 1 GiB file:"
row "dd conv=fsync" "$dd_s"
row "restic backup" "$restic_new_s" "$(ratio "$dd_s" "$restic_new_s") x dd"
row "kelvo-invoke checkpoint, to its reply" "$new_reply_s" "$(ratio "$dd_s" "$new_reply_s") x dd (goal >= 0.8)"
row "kelvo-invoke checkpoint, whole, with its thumbnail" "$new_whole_s" "$(ratio "$dd_s" "$new_whole_s") x dd (goal >= 0.8)"
echo
echo "a re-save, 1 % changed in one run:"
row "restic backup" "$restic_resave_s"
row "kelvo-invoke checkpoint, to its reply" "$resave_reply_s" \
  "$(ratio "$restic_resave_s" "$resave_reply_s") x restic (goal >= 2)"
row "kelvo-invoke checkpoint, whole, with its thumbnail" "$resave_whole_s" \
  "$(ratio "$restic_resave_s" "$resave_whole_s") x restic (goal >= 2)"
echo
stored=$(grep -rhao '"commitKind" *: *"[a-z]*"' "$data_root/History" 2>/dev/null |
  sed 's/.*"\([a-z]*\)"$/\1/' | sort | uniq -c | tr -s ' \n' ' ' || true)
echo "thumbnails drawn: $thumbs of 2; versions stored as: $stored; load after: $(cut -d' ' -f1-3 /proc/loadavg)"
grep -h 'version_thumb' "$data_root/Logs/diagnostics.log" | sed 's/^/  /'
