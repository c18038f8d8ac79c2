#!/usr/bin/env bash
# Builds trelv (release) and walks through the example monorepo: list, a first run,
# an up-to-date second run, then a change in one library that rebuilds it and the
# packages depending on it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release

trelv="$PWD/build/release/trelv"
cd examples
rm -rf .trelvanic

step() { printf '\n\033[1m$ %s\033[0m\n' "$*"; }

step trelv --list
"$trelv" --list
step trelv web:build api:build
"$trelv" web:build api:build
step trelv web:build api:build "   # nothing changed"
"$trelv" web:build api:build
step trelv web:test "   # web is up to date: its build is skipped, but lint and test check rather than build (always_run) and run"
"$trelv" web:test
step touch packages/ui/src/button.js "&&" trelv -v web:build api:build
touch packages/ui/src/button.js
"$trelv" -v web:build api:build
step trelv -j 2 api:smoke "   # api:serve runs until stopped; the smoke test starts once it prints 'listening on', then the server is stopped"
"$trelv" -j 2 api:smoke
