# Sourced by bench/capture_vs_restic.sh and bench/checkpoint_vs_restic.sh: where a run
# beside restic lives and which processors it runs on.

# Makes the run's folder `work` ("kelvo-<name>-bench.XXXXXX") on the disk of the data
# root (`near`, the data root's nearest existing folder), removed when the script ends;
# sets `pin` to the taskset prefix of KELVO_BENCH_CPUS (none when unset), and says where
# the run is and the load.
restic_run_folder() {
  near="${XDG_DATA_HOME:-$HOME/.local/share}/app.kelvo.desktop/KELVO"
  while [ ! -d "$near" ]; do near="$(dirname "$near")"; done
  work="$(mktemp -d "$near/kelvo-$1-bench.XXXXXX")"
  trap 'rm -rf "$work"' EXIT
  pin=()
  if [ -n "${KELVO_BENCH_CPUS:-}" ]; then pin=(taskset -c "$KELVO_BENCH_CPUS"); fi
  echo "folder: $work (disk of $near); cpus: ${KELVO_BENCH_CPUS:-all}; load: $(cut -d' ' -f1-3 /proc/loadavg)"
}
