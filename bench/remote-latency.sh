#!/usr/bin/env bash
# The remote cache over a real network's distances: Debian's nginx (WebDAV PUT) on a
# loopback port, behind ../shared/tools/delay_proxy.py (this kernel has no netem), at 0,
# 20 and 100 ms round-trip time, over HTTP/1.1 and over HTTP/2 with TLS (a self-signed
# certificate the client trusts through remote_cache.ca_file; verification stays on).
#   - restore: a fresh clone restoring 100 builds of 18 output files each at -j 10 from a
#     filled server, with an empty local store; counts the tasks restored and checks the
#     outputs byte for byte against the machine that built them.
#   - upload: a cold run of the same 100 builds at -j 10 that fills an empty server at
#     50 ms (HTTP/1.1 and HTTP/2), against the same run without a remote (the ratio);
#     then a second fresh clone must restore all 100 from what it uploaded.
# Each trelv given (the first is the one under test; BASELINE= adds more) runs in the
# same rounds; the table gives times, ratios to the first and the proxy's counts of
# requests (HTTP/1.1 only) and connections.
# Usage: bench/remote-latency.sh [TRELV_BINARY] (default: the release build); BASELINE="bin ..."
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
trelvs=("${1:-$here/build/release/trelv}")
for b in ${BASELINE:-}; do trelvs+=("$b"); done
proxy_tool="${DELAY_PROXY:-$here/../shared/tools/delay_proxy.py}"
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
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}'; }

# The repository: 100 packages, each build writing 18 files after 0.2 s of "work".
mkdir -p "$work/repo"
echo '{"name": "bench"}' >"$work/repo/trelvanic.json"
for i in $(seq 1 100); do
    mkdir -p "$work/repo/p$i/src"
    echo "source $i" >"$work/repo/p$i/src/a.txt"
    cat >"$work/repo/p$i/trelv.json" <<SPEC
{"name": "p$i", "tasks": [{"name": "build", "outputs": ["dist/**"],
  "script": "sleep 0.2; mkdir -p dist && for f in \$(seq 1 18); do echo p$i-\$f > dist/f\$f.txt; done"}]}
SPEC
done
git -C "$work/repo" init -q
git -C "$work/repo" -c user.name=b -c user.email=b@example.invalid add -A
git -C "$work/repo" -c user.name=b -c user.email=b@example.invalid commit -qm tree

# nginx: plain HTTP/1.1 and TLS with HTTP/2, one root.
# shellcheck source=bench/nginx.sh
source "$here/bench/nginx.sh"
http_port=$(free_port)
tls_port=$(free_port)
start_nginx "$http_port" "$tls_port"

# proxy RTT TARGET_PORT: a delay proxy started on a free port, in $port; its pid in $proxy_pid.
proxy() {
    port=$(free_port)
    rm -f "$work/counts.json"
    python3 "$proxy_tool" "$port" "$2" "$1" "$work/counts.json" --seconds 900 >/dev/null 2>&1 &
    proxy_pid=$!
    pids+=("$proxy_pid")
    wait_port "$port"
}
stop_proxy() { kill "$proxy_pid" 2>/dev/null || true; wait "$proxy_pid" 2>/dev/null || true; }
# marker SCHEME: the root marker naming the CA for TLS.
marker() {
    if [ "$1" = https ]; then
        echo "{\"name\": \"bench\", \"remote_cache\": {\"url\": \"https://unused.invalid\", \"ca_file\": \"$work/nginx/cert.pem\"}}"
    else
        echo '{"name": "bench"}'
    fi
}
counts() { python3 -c "import json; c = json.load(open('$work/counts.json')); print(c['requests'], c['connections'])"; }
clone() { rm -rf "$1" && git clone -q "$work/repo" "$1" && marker "$2" >"$1/trelvanic.json" && { git -C "$1" -c user.name=b -c user.email=b@example.invalid commit -qam marker >/dev/null || true; }; }

# The server filled once by a plain run of the first trelv, for the restores.
clone "$work/filler" http
(cd "$work/filler" && TRELV_CACHE_DIR="$work/cache-filler" TRELV_REMOTE_CACHE="http://127.0.0.1:$http_port/restore" \
    "${trelvs[0]}" :build -j 10 >/dev/null 2>"$work/filler.err") || { cat "$work/filler.err"; exit 1; }
[ -s "$work/filler.err" ] && { echo "filling the server:"; cat "$work/filler.err"; }

printf '%-8s %-6s %-4s %-34s %7s %6s %9s %8s %s\n' case scheme rtt trelv ms ratio restored requests connections
for scheme in http https; do
    for rtt in 0 20 100; do
        first=""
        for t in "${trelvs[@]}"; do
            target=$http_port
            [ "$scheme" = https ] && target=$tls_port
            proxy "$rtt" "$target"
            clone "$work/b" "$scheme"
            start=$(now_ms)
            out=$(cd "$work/b" && TRELV_CACHE_DIR="$work/cache-b-$RANDOM$RANDOM" \
                TRELV_REMOTE_CACHE="$scheme://127.0.0.1:$port/restore" "$t" :build -j 10 2>&1)
            took=$(($(now_ms) - start))
            restored=$(printf '%s\n' "$out" | grep -c '(remote cache, ' || true)
            same=yes
            for i in $(seq 1 100); do diff -r "$work/filler/p$i/dist" "$work/b/p$i/dist" >/dev/null 2>&1 || same=no; done
            read -r requests connections <<<"$(counts)"
            [ "$scheme" = https ] && requests="-"
            [ -z "$first" ] && first=$took
            printf "%-8s %-6s %-4s %-34s %7s %6s %9s %8s %s\n" restore "$scheme" "$rtt" "$t" \
                "$took" "$(ratio "$took" "$first")" "$restored/100" "$requests" "$connections identical:$same"
            stop_proxy
        done
    done
done

# Uploads at 50 ms: the cold run with a remote against the same run without one.
for scheme in http https; do
    target=$http_port
    [ "$scheme" = https ] && target=$tls_port
    for t in "${trelvs[@]}"; do
        clone "$work/u" http
        start=$(now_ms)
        (cd "$work/u" && TRELV_CACHE_DIR="$work/cache-u-local-$RANDOM" "$t" :build -j 10 >/dev/null 2>&1)
        local_ms=$(($(now_ms) - start))
        proxy 50 "$target"
        prefix="upload-$RANDOM$RANDOM"
        clone "$work/u" "$scheme"
        start=$(now_ms)
        err=$(cd "$work/u" && TRELV_CACHE_DIR="$work/cache-u-$RANDOM" TRELV_REMOTE_CACHE="$scheme://127.0.0.1:$port/$prefix" \
            "$t" :build -j 10 2>&1 >/dev/null || true)
        remote_ms=$(($(now_ms) - start))
        read -r requests connections <<<"$(counts)"
        [ "$scheme" = https ] && requests="-"
        stop_proxy
        clone "$work/v" http
        out=$(cd "$work/v" && TRELV_CACHE_DIR="$work/cache-v-$RANDOM" TRELV_REMOTE_CACHE="http://127.0.0.1:$http_port/$prefix" \
            "$t" :build -j 10 2>&1)
        back=$(printf '%s\n' "$out" | grep -c '(remote cache, ' || true)
        printf '%-8s %-6s %-4s %-34s %7s %6s %9s %8s %s\n' upload "$scheme" 50 "$t" \
            "$remote_ms" "$(ratio "$remote_ms" "$local_ms")" "$back/100" "$requests" \
            "$connections (without remote ${local_ms} ms; warnings: $(printf '%s\n' "$err" | grep -c Warning || true))"
    done
done
