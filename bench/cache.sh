#!/usr/bin/env bash
# The task cache, on generated trees in a temporary directory:
#   1. Restores: a git repository of 200 packages in 20 chains of 10 (each build
#      depends on the one before it in its chain) whose build sleeps 0.2 s and writes
#      about 100 KB of deterministic output. Clone A builds cold at -j 1 with an empty
#      cache; a fresh `git clone` B with the same cache runs `:build` at -j 1. Prints
#      both times, B as a ratio of A, how many tasks B restored, and whether every
#      output file of B is byte-identical to A's.
#   2. Hashing: the 1,000 package × 20 file tree (files of 200 bytes; node_modules with
#      2,000 files in every tenth package), a git repository. Timed (median of 5): the
#      up-to-date run of the tree without outputs (the timestamp walk), and the same
#      tree with every build cacheable, up to date by key, with a warm digest index and
#      in a fresh clone (no digest index: every input read and hashed); each key
#      figure as a ratio of the walk. Each baseline that BASELINE names (binaries or
#      commits to build with the release preset, separated by spaces) is timed in the
#      same rounds on trees of its own.
# Usage: [BASELINE="BINARY|COMMIT ..."] bench/cache.sh [TRELV_BINARY] (default: the release build)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
trelv="${1:-$here/build/release/trelv}"
runs=5
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export TRELV_CACHE_DIR="$work/cache" TRELV_WATCHMAN=0
export GIT_AUTHOR_NAME=bench GIT_AUTHOR_EMAIL=bench@example.invalid
export GIT_COMMITTER_NAME=bench GIT_COMMITTER_EMAIL=bench@example.invalid

now_ms() { echo $((${EPOCHREALTIME/[.,]/} / 1000)); }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", (b > 0 ? a / b : 0)}'; }
commit_all() { git -C "$1" init -q && git -C "$1" add -A && git -C "$1" commit -qm tree; }
# shellcheck source=bench/baselines.sh
source "$here/bench/baselines.sh"
# shellcheck source=bench/chains.sh
source "$here/bench/chains.sh"

# --- 1. Restores -----------------------------------------------------------------
a="$work/a"
generate_chains "$a"
commit_all "$a"
start=$(now_ms)
(cd "$a" && "$trelv" :build -j 1 >/dev/null)
cold=$(($(now_ms) - start))
git clone -q "$a" "$work/b"
start=$(now_ms)
out=$(cd "$work/b" && "$trelv" :build -j 1)
warm=$(($(now_ms) - start))
restored=$(printf '%s\n' "$out" | sed -n 's/^Cached: //p')
same=yes
for d in "$a"/packages/*/*/dist; do
    rel=${d#"$a"/}
    diff -r "$d" "$work/b/$rel" >/dev/null || same=no
done
echo "restores (200 packages, -j 1): clone A cold ${cold} ms; clone B ${warm} ms = $(ratio "$warm" "$cold")x of A;" \
    "restored ${restored:-0} of 200; outputs identical: $same"

# --- 2. Hashing --------------------------------------------------------------------
generate() {  # root cacheable(0/1)
    local root="$1" cacheable="$2"
    mkdir -p "$root"
    echo '{"name":"bench"}' >"$root/trelvanic.json"
    printf 'out/\n.trelvanic/\n' >"$root/.gitignore"
    local content
    content=$(head -c 199 /dev/zero | tr '\0' 'x')
    for ((p = 0; p < 1000; p++)); do
        local dir="$root/packages/group$((p % 20))/pkg$p"
        mkdir -p "$dir/src/a/b"
        local dep="" outputs=""
        if ((p >= 20)); then dep=",\"deps\":[\"pkg$((p - 20)):build\"]"; fi
        if ((cacheable)); then outputs=',"outputs":["out/**"]'; fi
        echo "{\"name\":\"pkg$p\",\"tasks\":[{\"name\":\"build\",\"script\":\"true\"$dep$outputs}]}" >"$dir/trelv.json"
        (cd "$dir/src" && for ((f = 0; f < 20; f++)); do
            case $((f % 3)) in
                0) echo "$content" >"file$f.ts" ;;
                1) echo "$content" >"a/file$f.ts" ;;
                2) echo "$content" >"a/b/file$f.ts" ;;
            esac
        done)
        if ((p % 10 == 0)); then
            mkdir -p "$dir/node_modules/dep/lib"
            (cd "$dir/node_modules/dep" && for ((f = 0; f < 2000; f++)); do : >"lib/m$f.js"; done)
        fi
    done
    commit_all "$root"
}
generate "$work/template-walk" 0
generate "$work/template-keys" 1

# Each binary gets copies of the two trees (the state and index formats differ
# between versions), builds them, and makes its fresh clone.
binaries=("$trelv" "${baselines[@]}")
for b in "${!binaries[@]}"; do
    bin="${binaries[$b]}" at="$work/run$b"
    mkdir -p "$at"
    cp -a "$work/template-walk" "$at/walk"
    cp -a "$work/template-keys" "$at/keys"
    (cd "$at/walk" && "$bin" :build >/dev/null 2>&1)
    (cd "$at/keys" && TRELV_CACHE_DIR="$at/cache" "$bin" :build >/dev/null 2>&1)
    git clone -q "$at/keys" "$at/fresh"
    # A fresh clone, as often as needed: no digest index, every task up to date by key
    # (the record of the last keys is copied in, so that nothing runs).
    cp -r "$at/keys/.trelvanic" "$at/fresh/.trelvanic"
    rm -f "$at/fresh/.trelvanic/digests" "$at/fresh/.trelvanic/state.json"
done

once() {  # binary dir [cache]: ms of one `trelv :build` in dir
    local start=${EPOCHREALTIME/[.,]/}
    (cd "$2" && TRELV_CACHE_DIR="${3:-$TRELV_CACHE_DIR}" "$1" :build >/dev/null 2>&1)
    local end=${EPOCHREALTIME/[.,]/}
    echo $(((end - start) / 1000))
}
# Rounds: each binary's walk, warm keys and fresh keys, one after the other, so that
# the machine's load weighs on all alike.
for ((i = 0; i < runs; i++)); do
    for b in "${!binaries[@]}"; do
        bin="${binaries[$b]}" at="$work/run$b"
        once "$bin" "$at/walk" >>"$at/walk.ms"
        once "$bin" "$at/keys" "$at/cache" >>"$at/warm.ms"
        rm -f "$at/fresh/.trelvanic/digests"
        once "$bin" "$at/fresh" "$at/cache" >>"$at/fresh.ms"
    done
done
for b in "${!binaries[@]}"; do
    bin="${binaries[$b]}" at="$work/run$b"
    tag=$(tag_of "$bin")
    (cd "$at/fresh" && TRELV_CACHE_DIR="$at/cache" "$bin" :build | grep -q "All tasks up to date") ||
        echo "warning: $tag: the fresh clone ran tasks"
    walk=$(median <"$at/walk.ms") warm_keys=$(median <"$at/warm.ms") fresh_keys=$(median <"$at/fresh.ms")
    echo "hashing (1000 packages x 20 files), $tag: up-to-date walk ${walk} ms;" \
        "keys with a warm index ${warm_keys} ms = $(ratio "$warm_keys" "$walk")x;" \
        "keys in a fresh clone ${fresh_keys} ms = $(ratio "$fresh_keys" "$walk")x"
done
remove_baselines
