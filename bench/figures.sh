# Sourced by bench/run: running the benchmark programs, keeping their figures in $RAW as
# "name value" lines, and the medians, differences and verdicts of the table.

# Runs a program that prints "name value" lines and keeps them as "PREFIX.name value".
collect() {
  local prefix=$1
  shift
  "$@" 2> >(grep -v 'automatically de-initialized' >&2) |
    awk -v p="$prefix" 'NF == 2 { print p "." $1, $2 }' >>"$RAW"
}
# Median of the values recorded under one name (several processes may report it).
median_of() {
  awk -v n="$1" '$1 == n { print $2 }' "$RAW" | sort -g |
    awk '{ v[NR] = $1 } END { if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2];
                               else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
# Median of B - A over the values recorded under the two names, paired in the order in
# which they were recorded (the k-th process of one case with the k-th of the other).
paired_difference() {
  awk -v a="$1" -v b="$2" '$1 == a { va[++na] = $2 } $1 == b { vb[++nb] = $2 }
    END { n = na < nb ? na : nb; for (i = 1; i <= n; i++) print vb[i] - va[i] }' "$RAW" |
    sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2];
                                   else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
# Google Benchmark medians as "PREFIX.benchmark value" in the unit it was set to print.
gbench() {
  local prefix=$1
  shift
  "$@" --benchmark_repetitions=9 --benchmark_report_aggregates_only=true \
    --benchmark_format=csv 2>/dev/null |
    awk -F, -v p="$prefix" '{ n = $1; gsub(/"/, "", n) }
                            n ~ /_median$/ { sub(/_median$/, "", n); print p "." n, $3 }' >>"$RAW"
}
# Wall time in milliseconds of a command, REPS times; PREP (shell text) runs untimed first.
time_ms() {
  local name=$1 reps=$2 prep=$3
  shift 3
  local i start end
  for ((i = 0; i < reps; i++)); do
    eval "$prep"
    start=$(date +%s%N)
    "$@" >/dev/null
    end=$(date +%s%N)
    awk -v n="$name" -v a="$start" -v b="$end" 'BEGIN { printf "%s %.3f\n", n, (b - a) / 1e6 }' \
      >>"$RAW"
  done
}

# From the INFO lines of a registration (file LOG): the command lines it ran, one a line,
# into COMMANDS; prints the object file they read and the instrumented one they left, one
# a line. The floors of a registration run these very lines again.
registration_commands() {
  local log=$1 commands=$2
  sed -n 's/.*Run command <\(.*\)> with status -\{0,1\}[0-9]*$/\1/p' "$log" >"$commands"
  sed -n 's/.*Object file \(.*\) was dumped$/\1/p' "$log" | head -n 1
  sed -n "s/.* -o '\([^']*\)'> with status -\{0,1\}[0-9]*\$/\1/p" "$log" | tail -n 1
}

# The table: medians, arithmetic, verdicts and rows "figure|value|baseline|ratio|goal|met".
m() { median_of "$1"; }
# The largest of the values recorded under one name.
max_of() {
  awk -v n="$1" '$1 == n && (!seen || $2 > v) { v = $2; seen = 1 } END { print seen ? v : "nan" }' \
    "$RAW"
}
calc() { awk "BEGIN { printf \"%.3f\", $* }"; }
verdict() { awk "BEGIN { print ($*) ? \"met\" : \"NOT MET\" }"; }
row() { rows+=("$1|$2|$3|$4|$5|$6"); }
