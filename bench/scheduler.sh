#!/usr/bin/env bash
# What the scheduler costs a run of many short tasks, as a candidate build against a
# baseline build: 1,000 tasks (200 packages of 5, each package's tasks a chain, `true`
# as the script) forced at -j 4, 8 rounds; the two binaries take turns and each round
# starts with the other one. Prints each one's median and the candidate's ratio to the
# baseline; with valgrind installed also trelv's own instruction counts for one run
# each (children not traced), which a shared machine's load does not move.
# Usage: bench/scheduler.sh BASELINE_BINARY [CANDIDATE_BINARY]
set -euo pipefail
baseline="$(realpath "$1")"
candidate="$(realpath "${2:-$(dirname "$0")/../build/release/trelv}")"
root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT

repo="$root/repo"
mkdir -p "$repo"
echo '{"name":"scheduler"}' >"$repo/trelvanic.json"
for ((p = 0; p < 200; p++)); do
    dir="$repo/packages/pkg$p"
    mkdir -p "$dir"
    tasks=""
    for ((t = 0; t < 5; t++)); do
        dep=""
        if ((t > 0)); then dep=",\"deps\":[\"pkg$p:t$((t - 1))\"]"; fi
        tasks+="${tasks:+,}{\"name\":\"t$t\",\"script\":\"true\"$dep}"
    done
    echo "{\"name\":\"pkg$p\",\"tasks\":[$tasks]}" >"$dir/trelv.json"
done

seconds() {  # binary
    local start end
    start=$(date +%s.%N)
    (cd "$repo" && "$1" --force -j 4 :t4 >/dev/null 2>&1)
    end=$(date +%s.%N)
    awk -v a="$start" -v b="$end" 'BEGIN {print b - a}'
}
median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

: >"$root/baseline"
: >"$root/candidate"
for ((round = 0; round < 8; round++)); do
    if ((round % 2 == 0)); then order="baseline candidate"; else order="candidate baseline"; fi
    for way in $order; do
        if [ "$way" = baseline ]; then bin="$baseline"; else bin="$candidate"; fi
        seconds "$bin" >>"$root/$way"
    done
done
b=$(median <"$root/baseline")
c=$(median <"$root/candidate")
printf 'baseline   %6.3f s\n' "$b"
printf 'candidate  %6.3f s  %.3fx\n' "$c" "$(awk -v a="$c" -v b="$b" 'BEGIN {print a / b}')"

if command -v valgrind >/dev/null; then
    for way in baseline candidate; do
        if [ "$way" = baseline ]; then bin="$baseline"; else bin="$candidate"; fi
        (cd "$repo" && valgrind --tool=callgrind --callgrind-out-file="$root/$way.out" "$bin" --force -j 4 :t4 \
            >/dev/null 2>"$root/$way.log") || true
        printf '%-10s %s instructions\n' "$way" "$(grep -o 'Collected : [0-9]*' "$root/$way.log" | awk '{print $3}')"
    done
fi
