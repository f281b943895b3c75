#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Before/after figures from two builds of the benchmarks, in one run: rounds interleaved
# (before, after, before, ...), each on one pinned core; prints the median CPU time per
# iteration of each benchmark in both builds and their ratio.
#   bench/compare_builds.sh BEFORE_BUILD AFTER_BUILD [ROUNDS] [CORE]
# Both builds need -DAUDIODENOISE_BUILD_BENCH=ON. FILTER_BLOCK and FILTER_STREAM (regular
# expressions) choose the benchmarks of bench_block and bench_stream.
set -euo pipefail
[ $# -ge 2 ] || { sed -n '3,8p' "$0"; exit 2; }
before=$1 after=$2 rounds=${3:-5} core=${4:-1}
block=${FILTER_BLOCK:-'BM_Block16k'}
stream=${FILTER_STREAM:-'BM_NetInterface|BM_Stream/(16000|48000|44100)/(1|2)/0/1/0|BM_Stream/(48000|44100)/2/0/0/0'}
raw=$(mktemp)
trap 'rm -f "$raw"' EXIT
for r in $(seq "$rounds"); do
  for b in "$before" "$after"; do
    for run in "bench_block:$block" "bench_stream:$stream"; do
      exe=$b/bench/${run%%:*}
      [ -x "$exe" ] || continue
      taskset -c "$core" "$exe" --benchmark_filter="${run#*:}" --benchmark_min_time=0.3 --benchmark_format=csv 2>/dev/null |
        awk -F, -v tag="$b" '/^"BM/ {gsub(/"/, "", $1); print tag "\t" $1 "\t" $4}' >>"$raw"
    done
  done
done
/usr/bin/python3 - "$raw" "$before" "$after" <<'EOF'
import collections, statistics, sys
times = collections.defaultdict(lambda: collections.defaultdict(list))
for line in open(sys.argv[1]):
    build, name, cpu = line.rstrip("\n").split("\t")
    times[name][build].append(float(cpu) / 1000.0)
before, after = sys.argv[2], sys.argv[3]
print("%-48s %10s %10s %6s" % ("benchmark (median us per iteration)", "before", "after", "ratio"))
for name, t in times.items():
    b = statistics.median(t[before]) if t[before] else float("nan")
    a = statistics.median(t[after]) if t[after] else float("nan")
    print("%-48s %10.2f %10.2f %6.2f" % (name, b, a, a / b))
EOF
