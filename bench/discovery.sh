#!/usr/bin/env bash
# Times discovery and the up-to-date check on two generated trees, each beside `find`
# on the same tree, and prints every time as a ratio of the `find` stat walk:
#   - 200 packages × 50 source files;
#   - 1,000 packages × 20 source files, every tenth package with 2,000 files in
#     node_modules.
# Measured (median of 5): find -printf '%T@' (a stat of every file), plain find,
# trelv --list, an up-to-date trelv :build, trelv -n :build, the get_state call of an
# MCP session (a session with it minus one without), on the large tree (a git
# repository) the up-to-date run with --state-provider git, and the same commands of
# each baseline trelv that BASELINE names (binaries or commits to build with the
# release preset, separated by spaces; tagged baseline1, baseline2, ... when several).
# Every trelv command runs with --no-watchman, except on the large tree, when watchman
# is installed: a watchman service of the benchmark's own watches the tree, and the
# up-to-date run and a dry run after touching one file are timed with and without it.
# Usage: [BASELINE="BINARY|COMMIT ..."] bench/discovery.sh [TRELV_BINARY]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
trelv="${1:-$here/build/release/trelv}"
runs=5
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# shellcheck source=bench/baselines.sh
source "$here/bench/baselines.sh"

generate() {
    local root="$1" packages="$2" files="$3" modules="$4"
    mkdir -p "$root"
    echo '{"name":"bench"}' >"$root/trelvanic.json"
    for ((p = 0; p < packages; p++)); do
        local dir="$root/packages/group$((p % 20))/pkg$p"
        mkdir -p "$dir/src/a/b"
        local dep=""
        if ((p >= 20)); then dep=",\"deps\":[\"pkg$((p - 20)):build\"]"; fi
        echo "{\"name\":\"pkg$p\",\"tasks\":[{\"name\":\"build\",\"script\":\"true\"$dep}]}" >"$dir/trelv.json"
        (cd "$dir/src" && for ((f = 0; f < files; f++)); do
            case $((f % 3)) in
                0) : >"file$f.ts" ;;
                1) : >"a/file$f.ts" ;;
                2) : >"a/b/file$f.ts" ;;
            esac
        done)
        if ((modules > 0 && p % 10 == 0)); then
            mkdir -p "$dir/node_modules/dep/lib"
            (cd "$dir/node_modules/dep" && for ((f = 0; f < modules; f++)); do : >"lib/m$f.js"; done)
        fi
    done
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
# Milliseconds of a command, timed with bash's own clock (no process started around
# what is timed), median of $runs.
time_ms() {
    for ((i = 0; i < runs; i++)); do
        local start=${EPOCHREALTIME/[.,]/}
        "$@" >/dev/null 2>&1
        local end=${EPOCHREALTIME/[.,]/}
        echo $(((end - start) / 1000))
    done | median
}

in_dir() {  # DIR COMMAND...: runs the command in DIR (a fork, no shell started)
    (cd "$1" && shift && exec "$@")
}

session() {  # trelv binary, root, with get_state (1) or not (0)
    local call='{"jsonrpc":"2.0","id":2,"method":"ping"}'
    if [ "$3" = 1 ]; then
        call='{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"get_state","arguments":{}}}'
    fi
    (cd "$2" && printf '%s\n' "$call" | TRELV_WATCHMAN=0 "$1" --mcp)
}

bench_tree() {
    local label="$1" root="$2"
    echo "== $label: $(find "$root" -type f | wc -l) files, $(find "$root" -type d | wc -l) directories"
    local stat_walk
    stat_walk=$(time_ms find "$root" -type f -printf '%T@\n')
    row() { printf '  %-34s %6s ms  %5.2fx\n' "$1" "$2" "$(awk -v a="$2" -v b="$stat_walk" 'BEGIN {print a / b}')"; }
    row "find -printf '%T@' (stat walk)" "$stat_walk"
    row "find (no stat)" "$(time_ms find "$root")"
    for bin in "$trelv" "${baselines[@]}"; do
        local tag
        tag=$(tag_of "$bin")
        local walk=(--no-watchman)
        (cd "$root" && rm -rf .trelvanic && TRELV_WATCHMAN=0 "$bin" :build >/dev/null)  # record every package
        row "$tag --list" "$(time_ms in_dir "$root" "$bin" "${walk[@]}" --list)"
        row "$tag :build (up to date)" "$(time_ms in_dir "$root" "$bin" "${walk[@]}" :build)"
        row "$tag -n :build" "$(time_ms in_dir "$root" "$bin" "${walk[@]}" -n :build)"
        local with without
        with=$(time_ms session "$bin" "$root" 1)
        without=$(time_ms session "$bin" "$root" 0)
        row "$tag get_state (MCP)" "$((with - without))"
        if [ -d "$root/.git" ]; then
            row "$tag --state-provider git :build" "$(time_ms in_dir "$root" "$bin" "${walk[@]}" --state-provider git :build)"
        fi
        (cd "$root" && /usr/bin/time -f '%M' -o "$work/rss" "$bin" "${walk[@]}" :build >/dev/null)
        printf '  %-34s %6s KiB\n' "$tag :build peak RSS" "$(cat "$work/rss")"
    done
}

generate "$work/small" 200 50 0
bench_tree "200 packages x 50 files" "$work/small"
rm -rf "$work/small"
generate "$work/large" 1000 20 2000
# One commit, node_modules ignored, for the git provider.
(cd "$work/large" && printf 'node_modules/\n.trelvanic/\n' >.gitignore && git init -q && git add -A &&
    git -c user.name=bench -c user.email=bench@example.com commit -qm tree)
bench_tree "1000 packages x 20 files, node_modules in every tenth" "$work/large"

# The same tree through watchman: its own service, watching the tree; one warm-up run
# reads the tree once and keeps its copy.
if command -v watchman >/dev/null; then
    wm=(watchman --no-pretty --sockname="$work/wm/sock" --logfile="$work/wm/log" --statefile="$work/wm/state"
        --pidfile="$work/wm/pid")
    mkdir -p "$work/wm"
    "${wm[@]}" watch-project "$work/large" >/dev/null
    export WATCHMAN_SOCK="$work/wm/sock"
    root="$work/large"
    (cd "$root" && "$trelv" :build >/dev/null)
    echo "== the large tree with watchman watching it"
    walked=$(time_ms in_dir "$root" "$trelv" --no-watchman :build)
    watched=$(time_ms in_dir "$root" "$trelv" :build)
    ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", a / b}'; }
    printf '  %-44s %6s ms\n' ":build (up to date), walking" "$walked"
    printf '  %-44s %6s ms  %5sx the walk\n' ":build (up to date), watchman" "$watched" "$(ratio "$watched" "$walked")"
    # After one touched file: the dry run decides; each try touches another file.
    touched() {  # 1 for watchman, 0 for the walk
        for ((i = 0; i < runs; i++)); do
            local p=$((i * 37 % 1000))
            touch "$root/packages/group$((p % 20))/pkg$p/src/file0.ts"
            local start=${EPOCHREALTIME/[.,]/}
            (cd "$root" && TRELV_WATCHMAN="$1" exec "$trelv" -n :build >/dev/null 2>&1)
            local end=${EPOCHREALTIME/[.,]/}
            echo $(((end - start) / 1000))
            (cd "$root" && "$trelv" :build >/dev/null 2>&1)  # up to date again
        done | median
    }
    walked_touch=$(touched 0)
    watched_touch=$(touched 1)
    printf '  %-44s %6s ms\n' "-n :build after touching one file, walking" "$walked_touch"
    printf '  %-44s %6s ms  %5sx the walk\n' "-n :build after touching one file, watchman" "$watched_touch" \
        "$(ratio "$watched_touch" "$walked_touch")"
    "${wm[@]}" shutdown-server >/dev/null
fi
remove_baselines
