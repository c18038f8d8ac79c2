#!/usr/bin/env bash
# Discovery from workspace manifests against discovery from trelv.json files, on the
# same generated tree: 1,000 packages × 20 source files in 20 groups, each package
# depending on the one 20 before it. Variant A declares every package in a trelv.json
# (tasks build and test, the build depending on the earlier package's); variant B has
# only package.json files (npm workspaces, the same scripts and dependencies) and a
# trelvanic.json with the task table ("^build"). Timed (median of 7, rounds
# alternating A and B): `trelv --list` and `trelv -n :build`; each B figure as a ratio
# of A's.
# Usage: bench/workspace.sh [TRELV_BINARY] (default: the release build)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
trelv="${1:-$here/build/release/trelv}"
runs=7
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export TRELV_WATCHMAN=0 TRELV_CACHE_DIR="$work/cache"

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}'; }

generate() {  # root variant(a|b)
    local root="$1" variant="$2"
    mkdir -p "$root"
    if [ "$variant" = a ]; then
        echo '{"name":"bench"}' >"$root/trelvanic.json"
    else
        echo '{"name":"bench","packages":{"from":"npm"},"tasks":{"build":{"deps":["^build"]},"test":{"deps":["build"]}}}' \
            >"$root/trelvanic.json"
        echo '{"name":"bench","private":true,"workspaces":["packages/*/*"]}' >"$root/package.json"
    fi
    for ((p = 0; p < 1000; p++)); do
        local dir="$root/packages/group$((p % 20))/pkg$p"
        mkdir -p "$dir/src/a"
        if [ "$variant" = a ]; then
            local dep=""
            if ((p >= 20)); then dep=",\"deps\":[\"pkg$((p - 20)):build\"]"; fi
            echo "{\"name\":\"pkg$p\",\"tasks\":[{\"name\":\"build\",\"script\":\"true\"$dep},{\"name\":\"test\",\"script\":\"true\",\"deps\":[\"build\"]}]}" \
                >"$dir/trelv.json"
        else
            local dep=""
            if ((p >= 20)); then dep="\"pkg$((p - 20))\":\"*\""; fi
            echo "{\"name\":\"pkg$p\",\"dependencies\":{$dep},\"scripts\":{\"build\":\"true\",\"test\":\"true\"}}" \
                >"$dir/package.json"
        fi
        (cd "$dir/src" && for ((f = 0; f < 20; f++)); do
            if ((f % 2)); then : >"a/file$f.ts"; else : >"file$f.ts"; fi
        done)
    done
}
generate "$work/a" a
generate "$work/b" b
# Neither is ever built (B's scripts would start npm a thousand times): the dry run
# plans every task in both.
[ "$(cd "$work/a" && "$trelv" --list --json | grep -c '"script"')" = \
    "$(cd "$work/b" && "$trelv" --list --json | grep -c '"script"')" ] || echo "warning: the variants differ in tasks"

one() {  # dir args...: ms of one trelv call
    local dir="$1"
    shift
    local start=${EPOCHREALTIME/[.,]/}
    (cd "$dir" && "$trelv" "$@" >/dev/null 2>&1)
    local end=${EPOCHREALTIME/[.,]/}
    echo $(((end - start) / 1000))
}
for ((i = 0; i < runs; i++)); do
    one "$work/a" --list >>"$work/a.list"
    one "$work/b" --list >>"$work/b.list"
    one "$work/a" -n :build >>"$work/a.dry"
    one "$work/b" -n :build >>"$work/b.dry"
done
al=$(median <"$work/a.list") bl=$(median <"$work/b.list") ad=$(median <"$work/a.dry") bd=$(median <"$work/b.dry")
echo "workspace (1000 packages): --list from trelv.json ${al} ms, from package.json ${bl} ms = $(ratio "$bl" "$al")x;" \
    "-n :build ${ad} ms against ${bd} ms = $(ratio "$bd" "$ad")x"
