#!/usr/bin/env bash
# Times forced runs at -j 1, 2 and 4 on two generated repositories and prints each
# time as a ratio of the -j 1 run:
#   - 40 independent packages whose build sleeps 0.5 s;
#   - 200 packages in the discovery benchmark's 20 groups (packages/groupG/pkgP with
#     G = P mod 20), each build depending on the previous package of its group, so
#     20 chains of 10; each build sleeps 0.2 s ("sleep") or counts to 300000 in the
#     shell ("cpu", which the machine's cores bound).
# Usage: bench/parallel.sh [TRELV_BINARY] [sleep|cpu]
set -euo pipefail
trelv="${1:-$(cd "$(dirname "$0")/.." && pwd)/build/release/trelv}"
work="${2:-sleep}"
root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT

seconds() {
    local start end
    start=$(date +%s.%N)
    "$@" >/dev/null 2>&1
    end=$(date +%s.%N)
    awk -v a="$start" -v b="$end" 'BEGIN {print b - a}'
}

measure() {
    local repo="$1" label="$2" base=""
    for j in 1 2 4; do
        t=$(cd "$repo" && seconds "$trelv" --force -j "$j" :build)
        if [ -z "$base" ]; then base="$t"; fi
        printf '%-34s -j %s  %6.2f s  %5.1f %%\n' "$label" "$j" "$t" "$(awk -v a="$t" -v b="$base" 'BEGIN {print 100 * a / b}')"
    done
}

flat="$root/flat"
mkdir -p "$flat"
echo '{"name":"flat"}' >"$flat/trelvanic.json"
for ((p = 0; p < 40; p++)); do
    mkdir -p "$flat/pkg$p"
    echo "{\"name\":\"pkg$p\",\"tasks\":[{\"name\":\"build\",\"script\":\"sleep 0.5\"}]}" >"$flat/pkg$p/trelv.json"
done
measure "$flat" "40 independent, sleep 0.5 s"

if [ "$work" = cpu ]; then
    script='i=0; while [ $i -lt 300000 ]; do i=$((i+1)); done'
else
    script='sleep 0.2'
fi
groups="$root/groups"
mkdir -p "$groups"
echo '{"name":"groups"}' >"$groups/trelvanic.json"
for ((p = 0; p < 200; p++)); do
    dir="$groups/packages/group$((p % 20))/pkg$p"
    mkdir -p "$dir/src"
    : >"$dir/src/index.ts"
    dep=""
    if ((p >= 20)); then dep=",\"deps\":[\"pkg$((p - 20)):build\"]"; fi
    echo "{\"name\":\"pkg$p\",\"tasks\":[{\"name\":\"build\",\"script\":\"$script\"$dep}]}" >"$dir/trelv.json"
done
measure "$groups" "200 in 20 chains, $work"
