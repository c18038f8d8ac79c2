#!/usr/bin/env bash
# Streaming and input limits: `seq 1000000` echoed through a trelv task into a pipe
# against the same command piped straight into cat (median of 5, and the ratio); and
# `trelv --mcp` fed a 100 MB line and a ping, with its peak memory.
# Usage: bench/robustness.sh [TRELV_BINARY]
set -euo pipefail
trelv="${1:-$(cd "$(dirname "$0")/.." && pwd)/build/release/trelv}"
runs=5
root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT

echo '{"name":"bench"}' >"$root/trelvanic.json"
mkdir -p "$root/p"
echo '{"name":"p","tasks":[{"name":"seq","script":"seq 1000000"}]}' >"$root/p/trelv.json"

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
seconds() {
    local start end
    start=$(date +%s.%N)
    "$@" >/dev/null
    end=$(date +%s.%N)
    awk -v a="$start" -v b="$end" 'BEGIN {print b - a}'
}

raw=$(for ((i = 0; i < runs; i++)); do seconds sh -c "sh -c 'seq 1000000' | cat"; done | median)
through=$(for ((i = 0; i < runs; i++)); do seconds sh -c "cd '$root' && '$trelv' --force p:seq | cat"; done | median)
printf 'seq 1000000 | cat:               %.3f s\n' "$raw"
printf 'trelv --force p:seq | cat:       %.3f s  (%.1fx)\n' "$through" "$(awk -v a="$through" -v b="$raw" 'BEGIN {print a / b}')"

ping='{"jsonrpc":"2.0","id":2,"method":"ping"}'
{ head -c 100000000 /dev/zero | tr '\0' ' '; printf '\n%s\n' "$ping"; } >"$root/input"
out=$(cd "$root" && /usr/bin/time -f '%M' -o "$root/rss" "$trelv" --mcp <"$root/input" 2>/dev/null)
echo "mcp, 100 MB line then a ping: $(echo "$out" | wc -l) responses, peak RSS $(( $(cat "$root/rss") / 1024 )) MiB"
echo "$out" | cut -c1-120
