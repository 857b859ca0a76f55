#!/usr/bin/env bash
# The placeholder drive's mount beside the disk under it, one run each:
#  - a 100 000-entry folder listed with sizes (ls -l: the listing and a stat of each
#    entry) through the mount, beside 100 000 empty files listed the same way on the
#    backing disk;
#  - a hydrated 1 GiB file read through the mount, beside its store file read directly,
#    both evicted from the page cache first.
#
#   bench/placeholder_drive_bench.sh [build folder]      (default: build)
#   KELVO_BENCH_CPUS=6-7 pins every process of the run to those processors.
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

now_ms() { date +%s%3N; }
evict() { dd if="$1" iflag=nocache count=0 status=none; }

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

# 1. The listing with sizes, through the mount and on the disk.
t0=$(now_ms)
seen=$("${pin[@]}" ls -l --color=never "$sync_root/Bench/Many" | tail -n +2 | wc -l)
t1=$(now_ms)
mount_ms=$((t1 - t0))
mkdir -p "$work/disk"
( cd "$work/disk" && seq -f 'f%06g.txt' 0 99999 | xargs touch )
sync
t0=$(now_ms)
disk_seen=$("${pin[@]}" ls -l --color=never "$work/disk" | tail -n +2 | wc -l)
t1=$(now_ms)
disk_ms=$((t1 - t0))
awk -v m="$mount_ms" -v d="$disk_ms" -v s="$seen" -v ds="$disk_seen" 'BEGIN {
  printf "listing 100000 with sizes: mount %d ms (%d seen, %.0f entries/s), disk %d ms (%d seen, %.0f entries/s), ratio %.2f (goal >= 0.25)\n",
         m, s, s * 1000 / (m ? m : 1), d, ds, ds * 1000 / (d ? d : 1), (d ? d : 1) / (m ? m : 1) }'

# 2. The 1 GiB read: hydrated by a first open, then both evicted and read whole.
"${pin[@]}" head -c 1 "$sync_root/Bench/big.bin" >/dev/null
store_file=""
for f in "$cf/CloudFiles/Store/Content/"*; do
  if [ "$(stat -c %s "$f")" = 1073741824 ]; then store_file="$f"; fi
done
[ -n "$store_file" ] || { echo "placeholder_drive_bench: the big file was not hydrated" >&2; exit 1; }
evict "$store_file"; evict "$sync_root/Bench/big.bin"
t0=$(now_ms)
"${pin[@]}" dd if="$sync_root/Bench/big.bin" of=/dev/null bs=1M status=none
t1=$(now_ms)
fuse_ms=$((t1 - t0))
evict "$store_file"; evict "$sync_root/Bench/big.bin"
t0=$(now_ms)
"${pin[@]}" dd if="$store_file" of=/dev/null bs=1M status=none
t1=$(now_ms)
direct_ms=$((t1 - t0))
awk -v f="$fuse_ms" -v d="$direct_ms" 'BEGIN {
  printf "1 GiB hydrated read: mount %d ms (%.0f MiB/s), store file %d ms (%.0f MiB/s), ratio %.2f (goal >= 0.7)\n",
         f, 1024000 / (f ? f : 1), d, 1024000 / (d ? d : 1), (d ? d : 1) / (f ? f : 1) }'
