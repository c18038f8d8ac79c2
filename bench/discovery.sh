#!/usr/bin/env bash
# Times discovery (`trelv --list`) and the up-to-date check (`trelv build` with nothing
# changed) on a generated tree, beside `find` statting every file of the same tree.
# Usage: bench/discovery.sh [TRELV_BINARY] [PACKAGES] [FILES_PER_PACKAGE]
set -euo pipefail
trelv="${1:-$(cd "$(dirname "$0")/.." && pwd)/build/release/trelv}"
packages="${2:-1000}"
files="${3:-100}"
runs=5
root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT

echo '{"name":"bench"}' >"$root/trelvanic.json"
for ((p = 0; p < packages; p++)); do
    dir="$root/packages/group$((p % 20))/pkg$p"
    mkdir -p "$dir/src/a/b" "$dir/node_modules/dep"
    dep=""
    if ((p > 0)); then dep=",\"deps\":[\"pkg$((p - 1)):build\"]"; fi
    echo "{\"name\":\"pkg$p\",\"tasks\":[{\"name\":\"build\",\"script\":\"true\"$dep}]}" >"$dir/trelv.json"
    for ((f = 0; f < files; f++)); do
        case $((f % 4)) in
            0) : >"$dir/src/file$f.ts" ;;
            1) : >"$dir/src/a/file$f.ts" ;;
            2) : >"$dir/src/a/b/file$f.ts" ;;
            3) : >"$dir/node_modules/dep/file$f.js" ;;
        esac
    done
done
echo "tree: $packages packages, $(find "$root" -type f | wc -l) files, $(find "$root" -type d | wc -l) directories"

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
measure() {
    local label="$1"
    shift
    for ((i = 0; i < runs; i++)); do
        local start end
        start=$(date +%s%N)
        "$@" >/dev/null
        end=$(date +%s%N)
        echo $(((end - start) / 1000000))
    done | median | xargs printf "%-44s %6s ms (median of $runs)\n" "$label"
}

(cd "$root" && "$trelv" "pkg$((packages - 1)):build" >/dev/null)  # record every package

measure "find -type f -printf '%T@'" find "$root" -type f -printf '%T@\n'
measure "trelv --list (discovery)" bash -c "cd '$root' && '$trelv' --list"
measure "trelv pkg$((packages - 1)):build (all up to date)" bash -c "cd '$root' && '$trelv' pkg$((packages - 1)):build"
