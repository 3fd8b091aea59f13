#!/usr/bin/env bash
# The README's loop table: loop_bench at V = 10, 50, 200 and 500, checks of
# 0 and 3 s, polls of 5 and 1 s, one run after the other. Each run's whole
# output goes to DIR/V-T-P.txt; the table of every run in DIR is printed at
# the end, so the rows of several sittings (the large V when the machine is
# quiet) come together in one table.
#
#   bench/loop_matrix.sh [LOOP_BENCH [DIR [DURATION [V...]]]]
#
# LOOP_BENCH defaults to build/release/bench/loop_bench, DIR to a new folder
# under /tmp, DURATION (seconds measured per run, after the warm-up) to 90,
# V to 10 50 200 500. The load average of every run is in its row.
set -euo pipefail

bench=${1:-build/release/bench/loop_bench}
dir=${2:-$(mktemp -d /tmp/loop-matrix-XXXXXX)}
duration=${3:-90}
shift $(($# < 3 ? $# : 3))
validators=("$@")
[ ${#validators[@]} -gt 0 ] || validators=(10 50 200 500)
mkdir -p "$dir"

for poll in 5 1; do
  for t in 0 3; do
    for v in "${validators[@]}"; do
      out="$dir/$v-$t-$poll.txt"
      echo "V=$v T=$t poll=$poll -> $out ($(cut -d' ' -f1-3 /proc/loadavg))" >&2
      "$bench" --validators="$v" --check-seconds="$t" --poll="$poll" --duration="$duration" >"$out" 2>&1 ||
        echo "  exit $?" >&2
    done
  done
done

echo
echo "| V | T | poll | addresses/min | ideal | ratio | partial | CPU/address | p99 | longest pass | load |"
echo "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|"
for poll in 5 1; do
  for t in 0 3; do
    for v in 10 50 200 500; do
      [ -f "$dir/$v-$t-$poll.txt" ] || continue
      grep -h '^| ' "$dir/$v-$t-$poll.txt" | tail -n 1 || echo "| $v | $t s | $poll s | (no row) |"
    done
  done
done
