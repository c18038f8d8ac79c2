#!/usr/bin/env bash
# Builds the tsan preset (ThreadSanitizer) and runs the tests that start threads or
# child processes: the runner and scheduler (also with a runner that pretends), split
# runs, tasks that run until stopped, the interrupt tests, the status line and the MCP sessions
# (also through the official client, which drives a run_task beside other requests).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset tsan >/dev/null
cmake --build --preset tsan
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ctest --preset tsan -R 'Runner|Scheduler|ScheduleWithoutShells|Shard\.|Interrupts|McpInterrupts|StateLock|LineFramer|Discover|TreeMirror|Workspace|TaskCache|RemoteCache|RemoteStore|Uploader|McpRevisions|Persistent|StatusLine|mcp_sdk_test'
