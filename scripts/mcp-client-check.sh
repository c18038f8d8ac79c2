#!/usr/bin/env bash
# Drives `trelv --mcp` in examples/ with the official MCP TypeScript client (the
# checker in ../shared/mcp-client). Usage: mcp-client-check.sh TRELV_BINARY WORK_DIR
# [SCRIPT]: with SCRIPT, runs that script of ours (given TRELV_BINARY) with the same
# pinned client instead of the checker. Exits 77 (skipped) when node, npm or the
# checker are not available.
set -uo pipefail
trelv="$1"
work="$2"
here="$(cd "$(dirname "$0")/.." && pwd)"
checker="$here/../shared/mcp-client"

if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    echo "skipped: node and npm are needed"
    exit 77
fi
if [ ! -f "$checker/check.mjs" ]; then
    if [ "${CI:-}" = "true" ]; then
        echo "failed: no checker at $checker (required in CI)"
        exit 1
    fi
    echo "skipped: no checker at $checker"
    exit 77
fi

mkdir -p "$work"
if [ ! -d "$work/node_modules" ] || ! cmp -s "$checker/package-lock.json" "$work/package-lock.json"; then
    cp -r "$checker/." "$work/"
    chmod -R u+w "$work"
    if ! (cd "$work" && npm ci --no-audit --no-fund >npm.log 2>&1); then
        echo "skipped: npm ci failed (see $work/npm.log)"
        exit 77
    fi
fi
if [ -n "${3:-}" ]; then
    # Imports resolve from the script's folder: run it beside the installed client.
    cp "$3" "$work/"
    exec node "$work/$(basename "$3")" "$trelv"
fi
exec node "$work/check.mjs" --cwd "$here/examples" -- "$trelv" --mcp
