#!/usr/bin/env bash
# Peak memory of a run whose tasks print a lot: 100 tasks printing 20 MB each at -j 4,
# output to /dev/null, labelled as it comes and grouped by task, for each trelv given (the first is the one under test; BASELINE=
# adds more), measured with /usr/bin/time in the same round.
# Usage: bench/output-memory.sh [TRELV_BINARY]; BASELINE="bin ..."
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
trelvs=("${1:-$here/build/release/trelv}")
for b in ${BASELINE:-}; do trelvs+=("$b"); done
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export TRELV_WATCHMAN=0
echo '{"name": "output"}' >"$work/trelvanic.json"
for i in $(seq 1 100); do
    mkdir -p "$work/p$i"
    cat >"$work/p$i/trelv.json" <<SPEC
{"name": "p$i", "tasks": [{"name": "build", "script": "head -c 20000000 /dev/zero | tr '\\\\\\\\0' x | fold -w 100"}]}
SPEC
done
for mode in prefixed grouped; do
    for t in "${trelvs[@]}"; do
        (cd "$work" && /usr/bin/time -f "$t --output $mode: peak %M KiB, %e s" "$t" --force -j 4 \
            --output "$mode" :build >/dev/null 2>"$work/err") || true
        tail -1 "$work/err"
    done
done
