#!/usr/bin/env bash
# Runs the ELF reader fuzz target over the kept findings and the seeds, then fuzzes for a
# bounded time from a scratch copy of the seeds (the committed corpus stays as it is).
# Usage: fuzz/smoke.sh <fuzz build dir> [seconds, default 60]
set -euo pipefail
build=${1:?usage: fuzz/smoke.sh <fuzz build dir> [seconds]}
seconds=${2:-60}
here=$(cd "$(dirname "$0")" && pwd)
target="$build/bin/tuskel_elf_fuzz"
[ -x "$target" ] || { echo "missing $target" >&2; exit 2; }

inputs=()
for f in "$here"/regressions/* "$here"/corpus/*; do
  [ -f "$f" ] && inputs+=("$f")
done
[ ${#inputs[@]} -eq 0 ] || "$target" -runs=1 "${inputs[@]}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/corpus"
cp "$here"/corpus/* "$work/corpus/"
# A crash leaves its input in $work/artifacts/ and fails this script.
mkdir "$work/artifacts"
if ! "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
    -artifact_prefix="$work/artifacts/" "$work/corpus"; then
  echo "fuzzing found a failure; inputs:" >&2
  ls -l "$work/artifacts" >&2
  for f in "$work"/artifacts/*; do [ -f "$f" ] && cp "$f" "$build/" && echo "  copied to $build/$(basename "$f")" >&2; done
  exit 1
fi
