#!/usr/bin/env bash
# The cost of the status line: 1,000 packages whose build is `true`, run with --force
# at -j 4 on a pseudo-terminal (script(1)), so that the line is drawn. Timed in
# alternating rounds (median of $RUNS, default 9): this trelv as it is, this trelv
# with --status never, and each baseline that BASELINE names (binaries or commits to
# build with the release preset, separated by spaces), each as a ratio of --status
# never. The spread is the largest over the smallest round of each row.
# Usage: [BASELINE="BINARY|COMMIT ..."] [RUNS=N] bench/status.sh [TRELV_BINARY]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
trelv="${1:-$here/build/release/trelv}"
runs="${RUNS:-9}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export TRELV_WATCHMAN=0 TRELV_CACHE_DIR="$work/cache"

now_ms() { echo $((${EPOCHREALTIME/[.,]/} / 1000)); }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", (b > 0 ? a / b : 0)}'; }
# shellcheck source=bench/baselines.sh
source "$here/bench/baselines.sh"

repo="$work/repo"
mkdir -p "$repo"
echo '{"name":"status"}' >"$repo/trelvanic.json"
for ((p = 0; p < 1000; p++)); do
    mkdir -p "$repo/pkg$p"
    echo "{\"name\":\"pkg$p\",\"tasks\":[{\"name\":\"build\",\"script\":\"true\"}]}" >"$repo/pkg$p/trelv.json"
done

# One timed run on a terminal 100 columns wide; the bytes it drew are kept.
on_terminal() {
    local out="$1"
    shift
    local start
    start=$(now_ms)
    (cd "$repo" && COLUMNS=100 script -qefc "stty cols 100; $(printf '%q ' "$@")" "$out" >/dev/null)
    echo $(($(now_ms) - start))
}

rows=("line" "never")
declare -A command
command[line]="$trelv --force -j 4 :build"
command[never]="$trelv --force -j 4 --status never :build"
for i in "${!baselines[@]}"; do
    tag="$(tag_of "${baselines[$i]}")"
    rows+=("$tag")
    command[$tag]="${baselines[$i]} --force -j 4 :build"
done
for ((round = 0; round < runs; round++)); do
    for row in "${rows[@]}"; do
        # shellcheck disable=SC2086
        on_terminal "$work/$row.typescript" ${command[$row]} >>"$work/$row.ms"
    done
done
frames=$(grep -o $'\r\x1b\[K\[' "$work/line.typescript" | wc -l)
echo "1,000 tasks of 'true' at -j 4 on a terminal, median of $runs (status lines drawn in the last run: $frames)"
never=$(median <"$work/never.ms")
for row in "${rows[@]}"; do
    m=$(median <"$work/$row.ms")
    spread=$(sort -n "$work/$row.ms" | awk 'NR == 1 {lo = $1} {hi = $1} END {printf "%.2f", (lo > 0 ? hi / lo : 0)}')
    printf '%-10s %7s ms  %sx of --status never  (spread %sx)\n' "$row" "$m" "$(ratio "$m" "$never")" "$spread"
done
remove_baselines
