#!/usr/bin/env bash
# How long the programs take to start and answer, as whole processes, beside anchors
# started the same way in the same run: /bin/true (a process and nothing else),
# git --version (a small dynamically linked program) and /usr/bin/python3 -c pass (an
# interpreter). kelvon answers --help and --version itself; kelvo-core is the desktop
# program it becomes for everything else. kelvo-invoke answers the commands that need
# nothing of the program (greet) itself; kelvo-invoke-core, which it becomes for every
# other (get_drives: the data root and the program's services), is timed on its own too. Each program runs ROUNDS times in turn with the others; the median of
# its wall times is printed with its ratio to /bin/true's, the goal and whether it is met.
# The shared libraries each program loads (ldd) are counted beside it.
#
#   bench/program_start.sh [build folder] [rounds]      (defaults: build, 41)
#   KELVO_BENCH_CPUS=2 pins every process of the run to that processor.
#
# The programs run with a private HOME and XDG folders (a temporary folder, removed
# at the end); kelvo-invoke with a memory keyring.
set -euo pipefail

build="${1:-build}"
rounds="${2:-41}"
kelvon="$build/src/app/kelvon"
invoke="$build/src/app/kelvo-invoke"
invoke_core="$build/src/app/kelvo-invoke-core"
window="$build/src/app/kelvo-window"
core="$build/src/app/kelvo-core"
for program in "$kelvon" "$invoke" "$invoke_core" "$window" "$core"; do
  [ -x "$program" ] || { echo "program_start: build $program first (make build)" >&2; exit 1; }
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/config" "$work/data" "$work/cache" "$work/state" "$work/runtime"
chmod 700 "$work/runtime"
export HOME="$work" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache"
export XDG_STATE_HOME="$work/state" XDG_RUNTIME_DIR="$work/runtime" KELVO_INVOKE_MEMORY_KEYRING=1

pin=()
if [ -n "${KELVO_BENCH_CPUS:-}" ]; then pin=(taskset -c "$KELVO_BENCH_CPUS"); fi
echo "rounds: $rounds; cpus: ${KELVO_BENCH_CPUS:-all}; load: $(cut -d' ' -f1-3 /proc/loadavg)"

# name | goal in ms (empty: an anchor) | command
cases=(
  "/bin/true||/bin/true"
  "git --version||git --version"
  "/usr/bin/python3 -c pass||/usr/bin/python3 -c pass"
  "kelvon --version|20|$kelvon --version"
  "kelvon --help|20|$kelvon --help"
  "kelvo-core --version||$core --version"
  "kelvon --no-such-option||$kelvon --no-such-option"
  "kelvo-invoke greet|10|$invoke greet {\"name\":\"A\"}"
  "kelvo-invoke-core greet||$invoke_core greet {\"name\":\"A\"}"
  "kelvo-invoke get_drives||$invoke get_drives"
  "kelvo-invoke --help||$invoke --help"
  "kelvo-window (load only)||$window --window-process=none"
)

# One wall time in microseconds of `command` (its output dropped; its exit code too:
# kelvo-window given no link loads, says what it is for and exits with 2: its load;
# kelvon given an unknown option becomes kelvo-core, which refuses it with 2: the load
# every other start of kelvon pays).
one_run() {
  local start end
  start=$(date +%s%N)
  "${pin[@]}" "$@" >/dev/null 2>&1 || true
  end=$(date +%s%N)
  echo $(((end - start) / 1000))
}

# Every case once (as a warm-up, and to see that the commands answer), then ROUNDS
# rounds of every case in turn, so a change of the machine's load falls on all.
for entry in "${cases[@]}"; do
  IFS='|' read -r name goal command <<<"$entry"
  read -ra argv <<<"$command"
  "${argv[@]}" >/dev/null 2>&1 || [ "$name" = "kelvo-window (load only)" ] || [ "$name" = "kelvon --no-such-option" ] || {
    echo "program_start: $name failed:" >&2
    "${argv[@]}" >&2 || true
    exit 1
  }
done
for ((round = 0; round < rounds; round++)); do
  index=0
  for entry in "${cases[@]}"; do
    IFS='|' read -r name goal command <<<"$entry"
    read -ra argv <<<"$command"
    one_run "${argv[@]}" >>"$work/times.$index"
    index=$((index + 1))
  done
done

median_us() { sort -n "$1" | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
base_us=$(median_us "$work/times.0")
printf '%-32s %10s %8s %6s %8s  %s\n' program median_ms x_true libs goal_ms met
index=0
for entry in "${cases[@]}"; do
  IFS='|' read -r name goal command <<<"$entry"
  read -ra argv <<<"$command"
  us=$(median_us "$work/times.$index")
  libs=$(ldd "$(command -v "${argv[0]}")" 2>/dev/null | grep -c '=>' || true)
  met=""
  if [ -n "$goal" ]; then met=$(awk -v us="$us" -v g="$goal" 'BEGIN { print (us <= g * 1000) ? "yes" : "no" }'); fi
  awk -v n="$name" -v us="$us" -v b="$base_us" -v l="$libs" -v g="${goal:--}" -v m="$met" \
    'BEGIN { printf "%-32s %10.1f %8.1f %6d %8s  %s\n", n, us / 1000, us / b, l, g, m }'
  index=$((index + 1))
done
