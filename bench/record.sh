#!/usr/bin/env bash
# What a run summary (--summarize) and a profile (--profile) cost: 1,000 tasks (200
# packages of 5, each package's tasks a chain, `true` as the script) run at -j 4 with
# every package changed since its last build (so that each task's reason is worked
# out from the files), 8 times each way; prints the median of each way and its ratio
# to the plain run measured in the same session. The ways take turns and each round
# starts with the next one, so that each way runs in every position of a round alike
# (a shared machine's load comes and goes).
# Usage: bench/record.sh [TRELV_BINARY]
set -euo pipefail
trelv="${1:-$(cd "$(dirname "$0")/.." && pwd)/build/release/trelv}"
root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT

repo="$root/repo"
mkdir -p "$repo"
echo '{"name":"record"}' >"$repo/trelvanic.json"
for ((p = 0; p < 200; p++)); do
    dir="$repo/packages/pkg$p"
    mkdir -p "$dir/src"
    for ((f = 0; f < 5; f++)); do echo "$p $f" >"$dir/src/file$f.ts"; done
    tasks=""
    for ((t = 0; t < 5; t++)); do
        dep=""
        if ((t > 0)); then dep=",\"deps\":[\"pkg$p:t$((t - 1))\"]"; fi
        tasks+="${tasks:+,}{\"name\":\"t$t\",\"script\":\"true\"$dep}"
    done
    echo "{\"name\":\"pkg$p\",\"tasks\":[$tasks]}" >"$dir/trelv.json"
done
(cd "$repo" && "$trelv" -j 4 :t4 >/dev/null)
cp "$repo/.trelvanic/state.json" "$root/state.json"
sleep 1.1
for ((p = 0; p < 200; p++)); do touch "$repo/packages/pkg$p/src/file0.ts"; done

seconds() {
    local start end
    cp "$root/state.json" "$repo/.trelvanic/state.json"
    start=$(date +%s.%N)
    (cd "$repo" && "$trelv" -j 4 :t4 "$@" >/dev/null 2>&1) || true
    end=$(date +%s.%N)
    awk -v a="$start" -v b="$end" 'BEGIN {print b - a}'
}

median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

declare -A times
ways=(plain summarize profile both)
for ((round = 0; round < 8; round++)); do
    for ((k = 0; k < ${#ways[@]}; k++)); do
        way=${ways[$(((round + k) % ${#ways[@]}))]}
        case "$way" in
            plain) t=$(seconds) ;;
            summarize) t=$(seconds --summarize) ;;
            profile) t=$(seconds --profile "$root/trace.json") ;;
            both) t=$(seconds --summarize --profile "$root/trace.json") ;;
        esac
        times[$way]+="$t "
    done
done
base=$(echo ${times[plain]} | tr ' ' '\n' | median)
for way in "${ways[@]}"; do
    m=$(echo ${times[$way]} | tr ' ' '\n' | median)
    printf '%-10s median %6.3f s  %6.3fx the plain run\n' "$way" "$m" "$(awk -v a="$m" -v b="$base" 'BEGIN {print a / b}')"
done
tasks=$(python3 -c 'import json,glob,sys; f=sorted(glob.glob(sys.argv[1]+"/.trelvanic/runs/*.json"))[-1]; print(len(json.load(open(f))["tasks"]))' "$repo")
echo "tasks in the last summary: $tasks"
