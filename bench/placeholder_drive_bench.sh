#!/usr/bin/env bash
# The placeholder drive's mount beside the disk under it:
#  - a 100 000-entry folder listed with sizes (ls -l: the listing and a stat of each
#    entry) through the mount, beside 100 000 empty files listed the same way on the
#    backing disk. Both sides warm: each is listed once untimed, then the timed rounds
#    follow one another (mount, disk, mount, disk, ...), so both are served from what
#    the kernel and the provider keep between listings. A second set of cold rounds
#    (the kernel's dentries and inodes dropped before every timed listing) needs the
#    whole machine's caches dropped (drop_caches=2, which disturbs every other process):
#    it runs only when asked (KELVO_BENCH_DROP_CACHES=1) and as root.
#  - a hydrated 1 GiB file read through the mount, beside its store file read directly.
#    Before every timed read both are cold: the store file synced (its pages clean),
#    then each file dropped from the page cache alone (posix_fadvise DONTNEED on the
#    store file and on the file in the mount); nothing else of the machine is dropped.
#  Each figure is the median of KELVO_BENCH_ROUNDS rounds (default 5), the two sides
#  taking turns; the reads after one untimed pair.
#
#   bench/placeholder_drive_bench.sh [build folder]      (default: build)
#   KELVO_BENCH_CPUS=6-7 pins every process of the run to those processors.
#   KELVO_DRIVE_BENCH_PARTS=read (or listing) runs that part alone.
#
# The provider runs on a private home made in a temporary folder (removed at the end):
# nothing of the user's sync root, store or queue is touched.
set -euo pipefail

build="${1:-build}"
provider="$build/src/app/kelvo-cloud-files"
[ -x "$provider" ] || { echo "placeholder_drive_bench: build kelvo-cloud-files first" >&2; exit 1; }
[ -w /dev/fuse ] || { echo "placeholder_drive_bench: /dev/fuse is not usable here" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/kelvo-placeholder-bench.XXXXXX")"
mkdir -p "$work/home" "$work/state" "$work/data" "$work/config" "$work/cache" "$work/run"
chmod 700 "$work/run"
export HOME="$work/home" XDG_STATE_HOME="$work/state" XDG_DATA_HOME="$work/data"
export XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache" XDG_RUNTIME_DIR="$work/run"
pin=()
if [ -n "${KELVO_BENCH_CPUS:-}" ]; then pin=(taskset -c "$KELVO_BENCH_CPUS"); fi

cf="$XDG_STATE_HOME/app.kelvo.desktop/KELVO"
sync_root="$cf/CloudFiles/SyncRoot"
connect_pid=""
cleanup() {
  if [ -n "$connect_pid" ]; then kill "$connect_pid" 2>/dev/null || true; wait "$connect_pid" 2>/dev/null || true; fi
  if findmnt --mountpoint "$sync_root" >/dev/null 2>&1; then umount -l "$sync_root" 2>/dev/null || fusermount3 -uz "$sync_root"; fi
  rm -rf "$work"
}
trap cleanup EXIT

rounds="${KELVO_BENCH_ROUNDS:-5}"
now_ms() { date +%s%3N; }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : int((v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
as_root=0
if [ "$(id -u)" = 0 ]; then as_root=1; fi
may_drop_caches=0
if [ "$as_root" = 1 ] && [ "${KELVO_BENCH_DROP_CACHES:-0}" = 1 ] && [ -w /proc/sys/vm/drop_caches ]; then may_drop_caches=1; fi
# Drops the machine's dentries and inodes (the cold listing only, when asked for).
drop_dentries() { if [ "$may_drop_caches" = 1 ]; then sync; echo 2 > /proc/sys/vm/drop_caches; fi; }
# Writes the file's dirty pages back, then drops its pages, and only its, from the page
# cache (dd iflag=nocache: posix_fadvise POSIX_FADV_DONTNEED).
evict() { sync "$1"; dd if="$1" iflag=nocache count=0 status=none; }

"$provider" register >/dev/null 2>&1
mkdir -p "$cf/CloudFiles"
# The big file seeded first, alone: the manifest's cap is 100 000 lines a run.
printf 'B\tbig\tBench\\big.bin\t1073741824\tbig.bin\t0\t"big"\n' > "$cf/CloudFiles/seed-manifest.tsv"
"$provider" seed >/dev/null 2>&1
awk 'BEGIN { for (i = 0; i < 100000; i++) printf "B\ti%d\tBench\\Many\\f%06d.txt\t%d\tf%06d.txt\t0\t\n", i, i, i, i }' \
  > "$cf/CloudFiles/seed-manifest.tsv"
mkdir -p "$cf/Cache/B/big"
head -c 1073741824 /dev/zero > "$cf/Cache/B/big/big.bin"
printf '{"etag":"\\"big\\"","size":1073741824}' > "$cf/Cache/B/big/.big.bin.meta"

"${pin[@]}" "$provider" connect 2>"$work/connect.log" &
connect_pid=$!
findmnt --poll=mount --first-only --timeout 30000 --mountpoint "$sync_root" >/dev/null \
  || { echo "placeholder_drive_bench: the sync root was not mounted" >&2; cat "$work/connect.log" >&2; exit 1; }

echo "cpus: ${KELVO_BENCH_CPUS:-all}; load: $(cut -d' ' -f1-3 /proc/loadavg)"

parts="${KELVO_DRIVE_BENCH_PARTS:-listing,read}"

# 1. The listing with sizes, through the mount and on the disk.
if [[ "$parts" == *listing* ]]; then
mkdir -p "$work/disk"
( cd "$work/disk" && seq -f 'f%06g.txt' 0 99999 | xargs touch )
sync
list_ms() {  # prints "<ms> <entries seen>"
  local t0 t1 n
  t0=$(now_ms)
  n=$("${pin[@]}" ls -l --color=never "$1" | tail -n +2 | wc -l)
  t1=$(now_ms)
  echo "$((t1 - t0)) $n"
}
report_listing() {  # state, mount times file, disk times file, seen, disk seen
  local m d
  m=$(median < "$2"); d=$(median < "$3")
  awk -v st="$1" -v m="$m" -v d="$d" -v s="$4" -v ds="$5" -v r="$rounds" 'BEGIN {
    printf "listing 100000 with sizes (%s, median of %d): mount %d ms (%d seen, %.0f entries/s), disk %d ms (%d seen, %.0f entries/s), ratio %.2f (goal >= 0.25)\n",
           st, r, m, s, s * 1000 / (m ? m : 1), d, ds, ds * 1000 / (d ? d : 1), (d ? d : 1) / (m ? m : 1) }'
}
list_rounds() {  # state (warm|cold)
  : > "$work/list-mount"; : > "$work/list-disk"
  local r out seen=0 disk_seen=0
  if [ "$1" = warm ]; then list_ms "$sync_root/Bench/Many" >/dev/null; list_ms "$work/disk" >/dev/null; fi
  for r in $(seq "$rounds"); do
    if [ "$1" = cold ]; then drop_dentries; fi
    out=$(list_ms "$sync_root/Bench/Many"); echo "${out% *}" >> "$work/list-mount"; seen=${out#* }
    if [ "$1" = cold ]; then drop_dentries; fi
    out=$(list_ms "$work/disk"); echo "${out% *}" >> "$work/list-disk"; disk_seen=${out#* }
  done
  report_listing "$1" "$work/list-mount" "$work/list-disk" "$seen" "$disk_seen"
}
list_rounds warm
if [ "$may_drop_caches" = 1 ]; then list_rounds cold; else
  echo "listing cold: skipped (drops the whole machine's dentries: KELVO_BENCH_DROP_CACHES=1 as root)"; fi
fi

# 2. The 1 GiB read: hydrated by a first open, then, each round, both synced, evicted
# and read whole.
if [[ "$parts" == *read* ]]; then
"${pin[@]}" head -c 1 "$sync_root/Bench/big.bin" >/dev/null
store_file=""
for f in "$cf/CloudFiles/Store/Content/"*; do
  if [ "$(stat -c %s "$f")" = 1073741824 ]; then store_file="$f"; fi
done
[ -n "$store_file" ] || { echo "placeholder_drive_bench: the big file was not hydrated" >&2; exit 1; }
cold_read_ms() {
  local t0 t1
  evict "$store_file"; evict "$sync_root/Bench/big.bin"
  t0=$(now_ms)
  "${pin[@]}" dd if="$1" of=/dev/null bs=1M status=none
  t1=$(now_ms)
  echo $((t1 - t0))
}
# One untimed pair first: the first read after the file was written is slower on either
# side (the disk below the machine settling), and would fall on whichever came first.
cold_read_ms "$sync_root/Bench/big.bin" >/dev/null; cold_read_ms "$store_file" >/dev/null
: > "$work/read-mount"; : > "$work/read-direct"
for r in $(seq "$rounds"); do
  cold_read_ms "$sync_root/Bench/big.bin" >> "$work/read-mount"
  cold_read_ms "$store_file" >> "$work/read-direct"
done
report_read() {  # label
  local fuse_ms direct_ms
  fuse_ms=$(median < "$work/read-mount"); direct_ms=$(median < "$work/read-direct")
  awk -v f="$fuse_ms" -v d="$direct_ms" -v r="$rounds" -v label="$1" 'BEGIN {
    printf "1 GiB hydrated read (cold: each file evicted alone%s, median of %d): mount %d ms (%.0f MiB/s), store file %d ms (%.0f MiB/s), ratio %.2f (goal >= 0.7)\n",
           label, r, f, 1024000 / (f ? f : 1), d, 1024000 / (d ? d : 1), (d ? d : 1) / (f ? f : 1) }'
  echo "rounds: mount $(tr '\n' ' ' < "$work/read-mount")| store file $(tr '\n' ' ' < "$work/read-direct")"
}
report_read ""

# The kernel reads a FUSE file ahead by at most 128 KiB a request (the mount's
# read_ahead_kb, which only root may raise), while the store file's disk reads ahead
# by its own read_ahead_kb. Run as root, the same rounds again with the mount's
# read-ahead raised to the disk's show what that cap alone costs; it is set back after.
mount_bdi="/sys/class/bdi/$(mountpoint -d "$sync_root")/read_ahead_kb"
disk_bdi="/sys/class/bdi/$(findmnt -no MAJ:MIN -T "$store_file" | tr -d ' ')/read_ahead_kb"
if [ "$as_root" = 1 ] && [ -w "$mount_bdi" ] && [ -r "$disk_bdi" ]; then
  mount_ra=$(cat "$mount_bdi"); disk_ra=$(cat "$disk_bdi")
  echo "read-ahead: mount $mount_ra KiB, store file's disk $disk_ra KiB"
  echo "$disk_ra" > "$mount_bdi"
  : > "$work/read-mount"; : > "$work/read-direct"
  for r in $(seq "$rounds"); do
    cold_read_ms "$sync_root/Bench/big.bin" >> "$work/read-mount"
    cold_read_ms "$store_file" >> "$work/read-direct"
  done
  echo "$mount_ra" > "$mount_bdi"
  report_read ", the mount's read-ahead raised to $disk_ra KiB (root only)"
else
  echo "read-ahead raised: skipped (needs root)"
fi
fi
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
