#!/usr/bin/env bash
# One run split between four jobs (--shard K/4) against one job, over the remote cache
# at 20 ms round-trip time: Debian's nginx (WebDAV PUT) on a loopback port behind
# ../shared/tools/delay_proxy.py (this kernel has no netem).
#   - the tree: 400 packages in 20 chains of 20, each package's build after the build
#     of the package before it in its chain (0.1 s of "work", one output file), its test
#     after its build (cacheable, no outputs);
#   - one job: a fresh clone running :test at -j 2 with an empty local store, storing
#     into a namespace of its own on the server;
#   - four jobs: four fresh clones, each with an empty local store, started together
#     with --shard K/4 at -j 2 into another namespace; the wall time until the last ends.
# Prints both wall times and their ratio, how many builds the four jobs ran between them
# (each task's script logs itself) and whether every job's outputs match the one job's.
# Usage: bench/shard.sh [TRELV_BINARY] (default: the release build)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
trelv="${1:-$here/build/release/trelv}"
proxy_tool="${DELAY_PROXY:-$here/../shared/tools/delay_proxy.py}"
rtt="${RTT_MS:-20}"
work="$(mktemp -d)"
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
export TRELV_WATCHMAN=0
now_ms() { echo $((${EPOCHREALTIME/[.,]/} / 1000)); }

mkdir -p "$work/repo"
echo '{"name": "bench"}' >"$work/repo/trelvanic.json"
for p in $(seq 0 399); do
    dir="$work/repo/packages/pkg$p"
    mkdir -p "$dir/src"
    echo "source $p" >"$dir/src/a.txt"
    dep=""
    if ((p >= 20)); then dep="\"pkg$((p - 20)):build\""; fi
    cat >"$dir/trelv.json" <<SPEC
{"name": "pkg$p", "tasks": [
  {"name": "build", "deps": [$dep], "inputs": ["src/**"], "outputs": ["dist/**"],
   "script": "echo pkg$p:build >> \"\$SHARD_LOG\"; sleep 0.1; mkdir -p dist && echo pkg$p > dist/out.txt"},
  {"name": "test", "deps": ["build"], "inputs": ["src/**"], "outputs": [], "script": "test -s dist/out.txt"}]}
SPEC
done
git -C "$work/repo" init -q
git -C "$work/repo" -c user.name=b -c user.email=b@example.invalid add -A
git -C "$work/repo" -c user.name=b -c user.email=b@example.invalid commit -qm tree

# shellcheck source=bench/nginx.sh
source "$here/bench/nginx.sh"
http_port=$(free_port)
start_nginx "$http_port"
port=$(free_port)
python3 "$proxy_tool" "$port" "$rtt" "$http_port" "$work/counts.json" --seconds 1800 >/dev/null 2>&1 &
pids+=($!)
wait_port "$port"

clone() { git clone -q "$work/repo" "$1"; }

clone "$work/one"
start=$(now_ms)
(cd "$work/one" && SHARD_LOG="$work/one.log" TRELV_CACHE_DIR="$work/cache-one" \
    "$trelv" :test -j 2 --remote-cache "http://127.0.0.1:$port/one" >"$work/one.out" 2>&1) ||
    { cat "$work/one.out"; exit 1; }
one_ms=$(($(now_ms) - start))

for k in 1 2 3 4; do clone "$work/job$k"; done
start=$(now_ms)
jobs=()
for k in 1 2 3 4; do
    (cd "$work/job$k" && SHARD_LOG="$work/jobs.log" TRELV_CACHE_DIR="$work/cache-job$k" \
        "$trelv" :test -j 2 --shard "$k/4" --remote-cache "http://127.0.0.1:$port/four" \
        >"$work/job$k.out" 2>&1) &
    jobs+=($!)
done
failed=0
for j in "${jobs[@]}"; do wait "$j" || failed=1; done
four_ms=$(($(now_ms) - start))
if [ "$failed" -ne 0 ]; then
    for k in 1 2 3 4; do echo "== job $k"; tail -20 "$work/job$k.out"; done
    exit 1
fi

builds=$(wc -l <"$work/jobs.log")
distinct=$(sort -u "$work/jobs.log" | wc -l)
same=yes
for k in 1 2 3 4; do
    while IFS= read -r f; do
        cmp -s "$work/one/$f" "$work/job$k/$f" || same=no
    done < <(cd "$work/job$k" && find packages -path '*/dist/*' -type f)
done
echo "400 packages (20 chains of 20), build 0.1 s, -j 2 per job, remote cache at ${rtt} ms RTT"
printf '  one job                %7d ms\n' "$one_ms"
printf '  four jobs (--shard)    %7d ms  %.2fx of one job\n' "$four_ms" "$(awk -v a="$four_ms" -v b="$one_ms" 'BEGIN {print a / b}')"
echo "  builds run by the four jobs: $builds ($distinct distinct of 400); outputs match one job's: $same"
