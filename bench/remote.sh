#!/usr/bin/env bash
# The remote cache against a real server: Debian's nginx with WebDAV PUT (the tests'
# configuration) on a free loopback port with a temporary root, on the 200-package
# repository of bench/chains.sh.
#   - Machine A (its own clone and cache directory) builds cold at -j 1 and uploads.
#   - Machine B (a fresh clone, an empty cache directory, the same remote) runs :build
#     at -j 1: prints how many tasks came from the remote, B's time as a ratio of A's,
#     and whether every output file is byte-identical to A's.
#   - Machine C (fresh clone, empty cache) with the server stopped runs one chain: the
#     run must complete locally with one warning and status 0.
# Usage: bench/remote.sh [TRELV_BINARY] (default: the release build)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
trelv="${1:-$here/build/release/trelv}"
work="$(mktemp -d)"
nginx_pid=""
cleanup() {
    [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
export TRELV_WATCHMAN=0
export GIT_AUTHOR_NAME=bench GIT_AUTHOR_EMAIL=bench@example.invalid
export GIT_COMMITTER_NAME=bench GIT_COMMITTER_EMAIL=bench@example.invalid
# shellcheck source=bench/chains.sh
source "$here/bench/chains.sh"
now_ms() { echo $((${EPOCHREALTIME/[.,]/} / 1000)); }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", (b > 0 ? a / b : 0)}'; }

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work/nginx/root" "$work/nginx/tmp"
conf="$(sed -e "s|@PREFIX@|$work/nginx|g" -e "s|@PORT@|$port|g" "$here/tests/support/nginx-webdav.conf")"
[ "$(id -u)" -eq 0 ] || conf="$(printf '%s\n' "$conf" | grep -v '^user root;')"
printf '%s\n' "$conf" >"$work/nginx/nginx.conf"
/usr/sbin/nginx -q -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" -p "$work/nginx" &
nginx_pid=$!
for _ in $(seq 50); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.1
done
export TRELV_REMOTE_CACHE="http://127.0.0.1:$port/bench"

generate_chains "$work/a"
git -C "$work/a" init -q && git -C "$work/a" add -A && git -C "$work/a" commit -qm tree
start=$(now_ms)
(cd "$work/a" && TRELV_CACHE_DIR="$work/cache-a" "$trelv" :build -j 1 >/dev/null)
cold=$(($(now_ms) - start))
git clone -q "$work/a" "$work/b"
start=$(now_ms)
out=$(cd "$work/b" && TRELV_CACHE_DIR="$work/cache-b" "$trelv" :build -j 1)
warm=$(($(now_ms) - start))
remote=$(printf '%s\n' "$out" | grep -c '(remote cache, ' || true)
same=yes
for d in "$work"/a/packages/*/*/dist; do
    diff -r "$d" "$work/b/${d#"$work"/a/}" >/dev/null || same=no
done
echo "remote (200 packages, -j 1): A cold ${cold} ms; B ${warm} ms = $(ratio "$warm" "$cold")x of A;" \
    "from the remote ${remote} of 200; outputs identical: $same"

kill "$nginx_pid" && wait "$nginx_pid" 2>/dev/null || true
nginx_pid=""
git clone -q "$work/a" "$work/c"
set +e
err=$(cd "$work/c" && TRELV_CACHE_DIR="$work/cache-c" "$trelv" pkg9:build -j 1 2>&1 >/dev/null)
status=$?
set -e
warnings=$(printf '%s\n' "$err" | grep -c 'remote cache unreachable' || true)
echo "server stopped (one chain of 10): status $status, ${warnings} warning(s): $(printf '%s\n' "$err" | head -1)"
