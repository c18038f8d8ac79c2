#!/usr/bin/env bash
# What each file of a build cost to compile, from ninja's log of the last build in a
# build folder: the slowest 15 steps (wall seconds each, as ninja saw them: with more
# jobs than cores a step also waits for the others) and the sum of all compile steps.
# The newest entry of each output counts (as ninja reads its log); the times of one
# build are measured from that build's start, so run it after a build from nothing.
# Usage: bench/compile-times.sh [BUILD_DIR] [COUNT]
set -euo pipefail
dir="${1:-$(dirname "$0")/../build/release}"
count="${2:-15}"
log="$dir/.ninja_log"
if [ ! -f "$log" ]; then
    echo "compile-times: no $log (build first)" >&2
    exit 1
fi
# .ninja_log v5+: start_ms <TAB> end_ms <TAB> mtime <TAB> output <TAB> command_hash.
awk -F'\t' -v count="$count" '
    /^#/ { next }
    { start[$4] = $1; end[$4] = $2 }
    END {
        total = 0; steps = 0; first = -1; last = 0
        for (o in end) {
            if (first < 0 || start[o] < first) first = start[o]
            if (end[o] > last) last = end[o]
            if (o !~ /\.o$/) continue
            d = (end[o] - start[o]) / 1000
            total += d; steps++
            printf "%8.1f  %s\n", d, o | "sort -rn | head -n " count
        }
        close("sort -rn | head -n " count)
        printf "%d compile steps, %.1f s of compile time in all, %.1f s from the first step to the last\n",
            steps, total, (last - first) / 1000
    }' "$log"
