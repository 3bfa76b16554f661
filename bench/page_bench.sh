#!/usr/bin/env bash
# The HTML page of a large run against the demo's: its size, and how long headless
# Chromium takes to draw it into a screenshot.
#
# A 100,000-launch run of the demo in the simulator's cheap device mode under
# `tuskel record`, and the demo's default run; `tuskel report RUN --html PAGE` of each.
# Then several rounds of Chromium's screenshot of either page, the two in turn, each
# round with the other one first.
#
#   usage: bench/page_bench.sh BUILD_DIR SCRATCH_DIR
#   CHROMIUM=PATH               the browser (default: chromium found on PATH)
#   TUSKEL_PAGE_BENCH_ROUNDS=N  screenshot rounds (default 7)
#
# Prints "name value" lines on standard output (sizes in bytes, times in milliseconds,
# medians over the rounds), progress on standard error. It writes about 400 MB of result
# files into SCRATCH_DIR and removes them once the page is written.
set -euo pipefail

if [ "$#" -ne 2 ]; then
  echo "usage: $0 BUILD_DIR SCRATCH_DIR" >&2
  exit 2
fi
BUILD=$(cd -- "$1" && pwd)
mkdir -p -- "$2"
SCRATCH=$(cd -- "$2" && pwd)
ROUNDS=${TUSKEL_PAGE_BENCH_ROUNDS:-7}
case "$ROUNDS" in
  '' | *[!0-9]* | 0)
    echo "$0: TUSKEL_PAGE_BENCH_ROUNDS must be a positive number" >&2
    exit 2
    ;;
esac
LAUNCHES=100000
PAGE_GOAL_BYTES=2000000
DRAW_GOAL_MS=2000

log() { printf '== %s\n' "$*" >&2; }

# --- The browser ----------------------------------------------------------------------
if [ -z "${CHROMIUM:-}" ] && ! command -v chromium >/dev/null 2>&1; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "$0: chromium is missing; install it with: sudo apt-get install chromium" >&2
    exit 1
  fi
  log "installing chromium"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq chromium >&2
fi
BROWSER=$(command -v -- "${CHROMIUM:-chromium}") || {
  echo "$0: ${CHROMIUM:-chromium} not found" >&2
  exit 1
}
BROWSER_FLAGS=(--headless --disable-gpu --disable-quic --no-first-run
  --disable-background-networking --disable-component-update --disable-sync)
# Chromium will not start as root inside its sandbox; users are not root and keep it.
if [ "$(id -u)" -eq 0 ]; then BROWSER_FLAGS+=(--no-sandbox); fi

TUSKEL=$BUILD/bin/tuskel
DEMO=$BUILD/bin/tuskel-demo
STANDINS=$BUILD/libexec/tuskel/standins
for f in "$TUSKEL" "$DEMO" "$STANDINS/llvm-bolt"; do
  [ -x "$f" ] || {
    echo "$0: $f not found; build $BUILD first" >&2
    exit 1
  }
done
command -v file >/dev/null 2>&1 || {
  echo "$0: the file command is missing (apt-get install file)" >&2
  exit 1
}

WORK=$(mktemp -d "$SCRATCH/page-bench.XXXXXX")
export LD_LIBRARY_PATH=$BUILD/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
unset TUSKEL_LOG_LEVEL TUSKEL_BOLT_PATH TUSKEL_TOOL_TYPE TUSKEL_BOLT_FLAGS TUSKEL_KERNEL_FILTER \
  TUSKEL_LAUNCH_SKIP TUSKEL_LAUNCH_COUNT TUSKEL_SIM_TRACE TUSKEL_SIM_FAIL TUSKEL_SIM_REPORT \
  TUSKEL_SIM_CHEAP_DEVICE

# --- The two runs and their pages -------------------------------------------------------
# record_page NAME EXPECTED_FILES [ENV...] -- [DEMO_OPTION...]: the demo under tuskel record,
# its page in $WORK/NAME.html; the run's result files are removed afterwards.
record_page() {
  local name=$1 expected=$2
  shift 2
  local settings=()
  while [ "$1" != -- ]; do
    settings+=("$1")
    shift
  done
  shift
  local run=$WORK/$name-run
  if ! env "${settings[@]}" PATH="$STANDINS:$PATH" "$TUSKEL" record --tool poc -o "$run" -- \
    "$DEMO" "$@" >/dev/null 2>"$WORK/$name-record.log"; then
    echo "$0: tuskel record of the $name run failed:" >&2
    tail -n 20 "$WORK/$name-record.log" >&2
    exit 1
  fi
  local files
  # Under tuskel record each process writes into a directory of its own.
  files=$(find "$run" -maxdepth 2 -name '*.bin' | wc -l)
  if [ "$files" -ne "$expected" ]; then
    echo "$0: the $name run left $files result files, not $expected" >&2
    exit 1
  fi
  "$TUSKEL" report "$run" --html "$WORK/$name.html" >/dev/null
  rm -rf -- "$run"
}
log "$LAUNCHES launches of the demo in the cheap device mode under tuskel record"
record_page large "$LAUNCHES" TUSKEL_SIM_CHEAP_DEVICE=1 -- --launches "$LAUNCHES"
log "the demo's default run"
record_page demo 5 --
echo "page_large_launches $LAUNCHES"
echo "page_large_bytes $(stat -c %s "$WORK/large.html")"
echo "page_demo_bytes $(stat -c %s "$WORK/demo.html")"
echo "page_goal_bytes $PAGE_GOAL_BYTES"

# --- Chromium's screenshot of each page ---------------------------------------------------
# The wall time of the whole chromium process, from its start to its exit after writing
# the screenshot. It includes Chromium's own start and shutdown, which the demo's small
# page shows as the floor.
screenshot_ms() {
  local name=$1
  local profile shot=$WORK/$name.png start end
  profile=$(mktemp -d "$WORK/profile.XXXXXX")
  rm -f -- "$shot"
  start=$(date +%s%N)
  if ! timeout 300 "$BROWSER" "${BROWSER_FLAGS[@]}" --user-data-dir="$profile" \
    --screenshot="$shot" --window-size=1280,2000 "file://$WORK/$name.html" \
    >"$WORK/chromium.log" 2>&1; then
    echo "$0: chromium failed on the $name page:" >&2
    tail -n 20 "$WORK/chromium.log" >&2
    exit 1
  fi
  end=$(date +%s%N)
  rm -rf -- "$profile"
  # A run that drew nothing is no measurement.
  case "$(file -b "$shot" 2>/dev/null)" in
    "PNG image data, 1280 x 2000,"*) ;;
    *)
      echo "$0: chromium left no 1280 x 2000 screenshot of the $name page:" >&2
      tail -n 20 "$WORK/chromium.log" >&2
      exit 1
      ;;
  esac
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f\n", (b - a) / 1e6 }'
}
median() {
  tr ' ' '\n' | grep . | sort -g |
    awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2];
                             else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
log "$("$BROWSER" --version 2>/dev/null || true)"
large_ms=""
demo_ms=""
for ((round = 1; round <= ROUNDS; round++)); do
  if [ $((round % 2)) -eq 1 ]; then order="large demo"; else order="demo large"; fi
  for name in $order; do
    ms=$(screenshot_ms "$name")
    log "round $round: the $name page drawn in $ms ms"
    if [ "$name" = large ]; then large_ms="$large_ms $ms"; else demo_ms="$demo_ms $ms"; fi
  done
done
echo "screenshot_rounds $ROUNDS"
echo "screenshot_large_ms $(median <<<"$large_ms")"
echo "screenshot_demo_ms $(median <<<"$demo_ms")"
echo "screenshot_goal_ms $DRAW_GOAL_MS"
log "pages and screenshots are in $WORK"
