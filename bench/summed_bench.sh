#!/usr/bin/env bash
# The summed mode's two benchmarks, each beside its baseline in the same run, printed as
# "name value" lines (seconds, nanoseconds, counts):
#
#   1. 100,000 launches of the demo's five kernels, a synchronisation after every 1,000,
#      on the simulator's cheap device: the summed mode against the program alone and a
#      floor (bench/summed_floor_shim.c, preloaded instead of the collector: per
#      synchronisation and kernel one buffer, its copy back, the scan and the file), and
#      against the per-launch mode; paired rounds, medians. With the device memory the
#      simulator saw (the most counter buffers alive at once) and the files written.
#      The demo spreads its kernels over two streams and synchronises both.
#   2. The manifest's cost on the launch path: tuskel-bench-launch under the collector,
#      one thread on the last CPU, with and without TUSKEL_MANIFEST=1, nine paired rounds.
#
#   bench/summed_bench.sh [BUILD_DIR]      (default build/default, built beforehand; the
#                                           second case needs its bench/ programs)
#   TUSKEL_SUMMED_ROUNDS=N                 paired rounds (default 3)
#   TUSKEL_SUMMED_PER_LAUNCH=N             launches of the one per-launch run (default
#                                           100000; it writes a file per launch)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$ROOT/build/default}" && pwd)
ROUNDS=${TUSKEL_SUMMED_ROUNDS:-3}
PER_LAUNCH=${TUSKEL_SUMMED_PER_LAUNCH:-100000}
LAUNCHES=100000
DEMO=$BUILD/bin/tuskel-demo
COLLECTOR=$BUILD/lib/libtuskel_hwcollector.so
STANDINS=$BUILD/libexec/tuskel/standins
LAUNCH_BENCH=$BUILD/bench/tuskel-bench-launch
for f in "$DEMO" "$COLLECTOR" "$STANDINS/llvm-bolt"; do
  [ -e "$f" ] || { echo "summed_bench: $f was not built" >&2; exit 1; }
done

SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/tuskel-summed-bench.XXXXXX")
trap 'rm -rf "$SCRATCH"' EXIT
cc -O2 -shared -fPIC -o "$SCRATCH/floor.so" "$ROOT/bench/summed_floor_shim.c" -ldl -lpthread

now_ns() { date +%s%N; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Runs the demo with the given environment words; prints its wall time in seconds.
run_demo() {
  local launches=$1
  shift
  local start end
  start=$(now_ns)
  env -u LD_PRELOAD TUSKEL_SIM_CHEAP_DEVICE=1 PATH="$STANDINS:$PATH" "$@" \
    "$DEMO" --launches "$launches" >/dev/null 2>"$SCRATCH/err" ||
    { cat "$SCRATCH/err" >&2; exit 1; }
  end=$(now_ns)
  awk -v ns=$((end - start)) 'BEGIN { printf "%.4f\n", ns / 1e9 }'
}

# The collector's configuration of a run into a fresh data directory.
collector_env() {
  local dir=$SCRATCH/$1
  rm -rf "$dir"
  mkdir -m 700 "$dir"
  echo LD_PRELOAD="$COLLECTOR" TUSKEL_DATA_PATH="$dir" TUSKEL_BOLT_PATH="$STANDINS/llvm-bolt" \
    TUSKEL_TOOL_TYPE=qdx TUSKEL_LOG_LEVEL=0 TUSKEL_SIM_REPORT="$SCRATCH/$1.report"
}

: >"$SCRATCH/alone.times" ; : >"$SCRATCH/floor.times" ; : >"$SCRATCH/summed.times"
for _ in $(seq "$ROUNDS"); do
  run_demo "$LAUNCHES" >>"$SCRATCH/alone.times"
  rm -rf "$SCRATCH/floor-files" && mkdir "$SCRATCH/floor-files"
  run_demo "$LAUNCHES" LD_PRELOAD="$SCRATCH/floor.so" FLOOR_DIR="$SCRATCH/floor-files" \
    >>"$SCRATCH/floor.times"
  # shellcheck disable=SC2046
  run_demo "$LAUNCHES" $(collector_env summed) TUSKEL_AGGREGATE=kernel >>"$SCRATCH/summed.times"
done
alone=$(median <"$SCRATCH/alone.times")
floor=$(median <"$SCRATCH/floor.times")
summed=$(median <"$SCRATCH/summed.times")
# shellcheck disable=SC2046
per_launch=$(run_demo "$PER_LAUNCH" $(collector_env per-launch))
summed_files=$(find "$SCRATCH/summed" -name '*.sum.bin' | wc -l)
max_alive=$(sed -n 's/^counter_buffers_max_alive=//p' "$SCRATCH/summed.report")

echo "summed_alone_s $alone"
echo "summed_floor_s $floor"
echo "summed_mode_s $summed"
echo "summed_over_alone_plus_floor $(awk -v s="$summed" -v a="$alone" -v f="$floor" \
  'BEGIN { printf "%.3f", s / (a + f) }')"
echo "summed_per_launch_s $per_launch"
echo "summed_per_launch_launches $PER_LAUNCH"
echo "summed_per_launch_over_summed $(awk -v p="$per_launch" -v s="$summed" -v n="$PER_LAUNCH" \
  -v l="$LAUNCHES" 'BEGIN { printf "%.1f", (p * l / n) / s }')"
echo "summed_files $summed_files"
echo "summed_counter_buffers_max_alive $max_alive"

if [ ! -x "$LAUNCH_BENCH" ]; then
  echo "summed_bench: $LAUNCH_BENCH not built; no manifest figure" >&2
  exit 0
fi
: >"$SCRATCH/manifest.times"
# A process's launch figure depends on the CPU it runs on: both cases run on the last CPU,
# nine paired rounds, each with the other case first in turn.
CPU=$(($(nproc) - 1))
launch_ns() {
  # shellcheck disable=SC2046
  env TUSKEL_SIM_CHEAP_DEVICE=1 PATH="$STANDINS:$PATH" $(collector_env "$1") "${@:2}" \
    taskset -c "$CPU" "$LAUNCH_BENCH" single 2000 15 | sed -n 's/^launch_ns //p'
}
for round in $(seq 9); do
  if [ $((round % 2)) -eq 1 ]; then
    without=$(launch_ns launch-without)
    with=$(launch_ns launch-with TUSKEL_MANIFEST=1)
  else
    with=$(launch_ns launch-with TUSKEL_MANIFEST=1)
    without=$(launch_ns launch-without)
  fi
  echo "$without $with" >>"$SCRATCH/manifest.times"
done
echo "manifest_launch_ns_without $(awk '{ print $1 }' "$SCRATCH/manifest.times" | median)"
echo "manifest_launch_ns_with $(awk '{ print $2 }' "$SCRATCH/manifest.times" | median)"
echo "manifest_extra_ns_per_launch $(awk '{ print $2 - $1 }' "$SCRATCH/manifest.times" | median)"
