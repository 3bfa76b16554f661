#!/bin/sh
# A tool-chain program that only copies: the input (the first argument ending in ".o"
# that is not the output) goes unchanged to the file after "-o". Installed for the
# registration benchmark under the names of the rewriter and the linker.
input=
output=
while [ $# -gt 0 ]; do
  case "$1" in
    -o) output=$2; shift ;;
    *.o) [ -z "$input" ] && input=$1 ;;
  esac
  shift
done
[ -n "$input" ] && [ -n "$output" ] || { echo "copy_tool: need INPUT.o and -o OUTPUT" >&2; exit 2; }
exec cp -- "$input" "$output"
