# The baselines a benchmark compares with: the binaries or commits that BASELINE names
# (separated by spaces; a commit is built with the release preset in a worktree under
# $work). Sourced by cache.sh and discovery.sh, after $here, $work and $trelv are set.
baselines=()
baseline_count=0
for item in ${BASELINE:-}; do
    baseline_count=$((baseline_count + 1))
    if [ -x "$item" ]; then
        baselines+=("$item")
    else
        git -C "$here" worktree add -q --detach "$work/baseline-src$baseline_count" "$item"
        (cd "$work/baseline-src$baseline_count" && cmake --preset release >/dev/null &&
            cmake --build --preset release >/dev/null)
        baselines+=("$work/baseline-src$baseline_count/build/release/trelv")
    fi
    echo "baseline${baseline_count}: $item"
done

tag_of() {  # the row tag of a binary: trelv, baseline, or baseline1, baseline2, ...
    [ "$1" = "$trelv" ] && { echo trelv; return; }
    local i
    for i in "${!baselines[@]}"; do
        if [ "${baselines[$i]}" = "$1" ]; then
            if [ "${#baselines[@]}" -eq 1 ]; then echo baseline; else echo "baseline$((i + 1))"; fi
            return
        fi
    done
}

remove_baselines() {  # the worktrees of the commits built
    local i
    for ((i = 1; i <= baseline_count; i++)); do
        if [ -d "$work/baseline-src$i" ]; then git -C "$here" worktree remove --force "$work/baseline-src$i"; fi
    done
}
