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
#      figure as a ratio of the walk.
# Usage: bench/cache.sh [TRELV_BINARY] (default: the release build)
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
generate "$work/walk" 0
generate "$work/keys" 1
(cd "$work/walk" && "$trelv" :build >/dev/null)
(cd "$work/keys" && "$trelv" :build >/dev/null)
git clone -q "$work/keys" "$work/fresh"
# A fresh clone, as often as needed: no digest index, every task up to date by key
# (the record of the last keys is copied in, so that nothing runs).
cp -r "$work/keys/.trelvanic" "$work/fresh/.trelvanic"
rm -f "$work/fresh/.trelvanic/digests" "$work/fresh/.trelvanic/state.json"

time_in() {  # dir [prepare]: median ms of `trelv :build` in dir
    local dir="$1" prepare="${2:-}"
    for ((i = 0; i < runs; i++)); do
        [ -n "$prepare" ] && $prepare
        local start=${EPOCHREALTIME/[.,]/}
        (cd "$dir" && "$trelv" :build >/dev/null 2>&1)
        local end=${EPOCHREALTIME/[.,]/}
        echo $(((end - start) / 1000))
    done | median
}
forget_index() { rm -f "$work/fresh/.trelvanic/digests"; }
walk=$(time_in "$work/walk")
warm_keys=$(time_in "$work/keys")
fresh_keys=$(time_in "$work/fresh" forget_index)
(cd "$work/fresh" && "$trelv" :build | grep -q "All tasks up to date") || echo "warning: the fresh clone ran tasks"
echo "hashing (1000 packages x 20 files): up-to-date walk ${walk} ms;" \
    "keys with a warm index ${warm_keys} ms = $(ratio "$warm_keys" "$walk")x;" \
    "keys in a fresh clone ${fresh_keys} ms = $(ratio "$fresh_keys" "$walk")x"
