#!/usr/bin/env bash
# How the up-to-date run grows with the repository, two cores pinned and on all cores:
#   - generated trees of P packages x F source files, every tenth package with a
#     node_modules of 2,000 small files (200x50, 1000x20, 3000x10, 5000x10);
#   - one package of a million files whose task is cacheable with inputs ["**"];
#   - 10,000 packages of two files each.
# For each: the warm no-op (`trelv :build` with nothing to do), `trelv -n :build`, and
# the get_state call of an MCP session, as the median of $RUNS wall times in ms with
# the peak memory of the last (KiB), for trelv and each BASELINE (binaries or commits,
# built with the release preset), beside two `find` stat walks of the same tree on one
# core: one that prunes the skip-listed directories (node_modules, dist, ...) and one
# that stats every file of the packages (what the modification-time rule reads). The
# million-file package also gets a one-file edit: the bytes its index files took.
# Usage: [BASELINE="BINARY|COMMIT ..."] [SIZES="200x50 ..."] [BIG=1000000] [MANY=10000]
#        bench/scale.sh [TRELV_BINARY]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
trelv="${1:-$here/build/release/trelv}"
runs="${RUNS:-5}"
sizes="${SIZES:-200x50 1000x20 3000x10 5000x10}"
big="${BIG:-1000000}"
many="${MANY:-10000}"
work="$(mktemp -d)"
trap 'remove_baselines; rm -rf "$work"' EXIT
export TRELV_WATCHMAN=0

# shellcheck source=bench/baselines.sh
source "$here/bench/baselines.sh"

generate() {  # ROOT PACKAGES FILES MODULES [CACHEABLE]
    python3 - "$@" <<'PY'
import os, sys
root, packages, files, modules = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
cacheable = len(sys.argv) > 5
os.makedirs(root, exist_ok=True)
open(os.path.join(root, "trelvanic.json"), "w").write('{"name":"scale"}')
def touch(path):
    os.close(os.open(path, os.O_CREAT | os.O_WRONLY, 0o644))
for p in range(packages):
    d = os.path.join(root, "packages", f"group{p % 20}", f"pkg{p}")
    for sub in ("src/a/b", "src/a", "src"):
        os.makedirs(os.path.join(d, sub), exist_ok=True)
    dep = f',"deps":["pkg{p - 20}:build"]' if p >= 20 else ""
    extra = ',"inputs":["**"],"outputs":["out/**"]' if cacheable else ""
    script = "mkdir -p out && echo built > out/o.txt" if cacheable else "true"
    open(os.path.join(d, "trelv.json"), "w").write(
        f'{{"name":"pkg{p}","tasks":[{{"name":"build","script":"{script}"{dep}{extra}}}]}}')
    for f in range(files):
        sub = ("src", "src/a", "src/a/b")[f % 3]
        if cacheable:
            sub = os.path.join("src", f"d{f // 1000}")
            os.makedirs(os.path.join(d, sub), exist_ok=True)
        touch(os.path.join(d, sub, f"file{f}.ts"))
    if modules and p % 10 == 0:
        for k in range(modules // 20):
            m = os.path.join(d, "node_modules", f"dep{k}", "lib")
            os.makedirs(m, exist_ok=True)
            for f in range(20):
                touch(os.path.join(m, f"m{f}.js"))
PY
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
measure() {  # CPUS DIR COMMAND...: "median_ms peak_kib"
    local cpus="$1" dir="$2"
    shift 2
    local pin=()
    [ "$cpus" = all ] || pin=(taskset -c "$cpus")
    local times=() peak=0
    for ((i = 0; i < runs; i++)); do
        local start=${EPOCHREALTIME/[.,]/}
        (cd "$dir" && "${pin[@]}" /usr/bin/time -f '%M' -o "$work/peak" "$@" >/dev/null 2>&1) || true
        local end=${EPOCHREALTIME/[.,]/}
        times+=($(((end - start) / 1000)))
        peak=$(tail -1 "$work/peak")
    done
    echo "$(printf '%s\n' "${times[@]}" | median) $peak"
}

get_state() {  # a session that asks get_state once
    printf '%s\n' '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_state","arguments":{}}}' |
        "$1" --mcp
}
export -f get_state

bench_tree() {  # LABEL ROOT
    local label="$1" root="$2"
    echo "== $label: $(find "$root" -type f | wc -l) files"
    # Each trelv on a copy of its own (linked files, so that making it is quick), warmed.
    for b in "$trelv" "${baselines[@]}"; do
        cp -al "$root" "$root.$(tag_of "$b")"
        (cd "$root.$(tag_of "$b")" && "$b" :build >/dev/null 2>&1) || true
    done
    for cpus in 0,1 all; do
        local pruned full
        pruned=$(measure 0 "$root" find . \( -name node_modules -o -name dist -o -name .git -o -name build \
            -o -name .trelvanic \) -prune -o -type f -printf '%T@\n')
        full=$(measure 0 "$root" find . -name .trelvanic -prune -o -type f -printf '%T@\n')
        local floor=${pruned% *}
        printf '  cpus %-4s %-28s %7s ms\n' "$cpus" "find, skipped dirs pruned" "$floor"
        printf '  cpus %-4s %-28s %7s ms\n' "$cpus" "find, every package file" "${full% *}"
        for b in "$trelv" "${baselines[@]}"; do
            local tag
            tag=$(tag_of "$b")
            for what in no-op dry-run get_state; do
                local cmd=("$b" :build)
                [ "$what" = dry-run ] && cmd=("$b" -n :build)
                [ "$what" = get_state ] && cmd=(bash -c "get_state $b")
                local m
                m=$(measure "$cpus" "$root.$tag" "${cmd[@]}")
                printf '  cpus %-4s %-28s %7s ms  %5.2fx pruned find  peak %6s KiB\n' "$cpus" "$tag $what" \
                    "${m% *}" "$(awk -v a="${m% *}" -v b="$floor" 'BEGIN {print a / (b > 0 ? b : 1)}')" "${m#* }"
            done
        done
    done
}

for size in $sizes; do
    generate "$work/t$size" "${size%x*}" "${size#*x}" 2000
    bench_tree "$size" "$work/t$size"
    rm -rf "$work/t$size"*
done

if [ "$many" -gt 0 ]; then
    generate "$work/many" "$many" 2 0
    bench_tree "$many packages" "$work/many"
    rm -rf "$work/many"*
fi

if [ "$big" -gt 0 ]; then
    generate "$work/big" 1 "$big" 0 cacheable
    bench_tree "one package of $big files" "$work/big"
    for b in "$trelv" "${baselines[@]}"; do
        copy="$work/big.$(tag_of "$b")"
        echo x >>"$copy/packages/group0/pkg0/src/d0/file0.ts"
        # Bytes the run wrote to files (not to its standard output and error), from strace.
        (cd "$copy" && strace -f -qq -e trace=write,pwrite64,writev -o "$work/writes" "$b" :build \
            >/dev/null 2>&1) || true
        written=$(grep -vE '^[0-9]+ +(write|writev)\([12],' "$work/writes" |
            awk '/= [0-9]+$/ {n += $NF} END {print n + 0}')
        printf '  %-10s one-file edit: %s bytes written to files\n' "$(tag_of "$b")" "$written"
    done
fi
