#!/usr/bin/env bash
# trelv on a real npm workspace, with nothing but a trelvanic.json: the repository is
# cloned into a temporary directory and installed with `npm ci --ignore-scripts` (no
# install script downloads a browser or a binary), `trelv init` writes the root marker,
# and the task table is completed for the workspace's own build task. Then:
#   1. the build of every member, in dependency order, cold (-j $JOBS);
#   2. the same build in a fresh clone with the same cache: every build restored;
#   3. an edit in one member: which members' checks --affected runs (dry run, then run),
#      against that member and its dependents;
#   4. discovery from the manifests against discovery from hand-written trelv.json
#      files holding the same tasks, on the same tree (median of 7 of `trelv --list`).
# Usage: [TABLE=JSON] [SCOPE="FILTER ..."] bench/monorepo.sh REPOSITORY BUILD OUTPUTS CHECK EDIT [TRELV_BINARY]
#   REPOSITORY  a git URL or a local clone (its HEAD)
#   BUILD       the members' build script (compile, build, ...); OUTPUTS its outputs glob
#   CHECK       the script that checks a member (test, lint, ...), cached on its inputs
#   EDIT        a file (root-relative) whose member is edited for step 3
#   TABLE       task settings merged into the table (a generated file's task, say)
#   SCOPE       --filter expressions for every run: what needs more than this machine
#               and the registry (a git submodule, a browser) left out
# Example (the protocol buffers come from a git submodule, and one member's tests import
# a package its manifest does not name, so what needs them is left out):
#   TABLE='{"version": {}, "compile": {"deps": ["^compile", "version"]}}' \
#   SCOPE='!...@opentelemetry/otlp-transformer !...@opentelemetry/instrumentation' \
#   bench/monorepo.sh https://github.com/open-telemetry/opentelemetry-js compile 'build/**' \
#   test packages/opentelemetry-resources/src/index.ts
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
repository="$1" build="$2" outputs="$3" check="$4" edit="$5"
trelv="${6:-$here/build/release/trelv}"
jobs="${JOBS:-$(nproc)}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export TRELV_CACHE_DIR="$work/cache" TRELV_WATCHMAN=0 npm_config_update_notifier=false
export GIT_AUTHOR_NAME=bench GIT_AUTHOR_EMAIL=bench@example.invalid
export GIT_COMMITTER_NAME=bench GIT_COMMITTER_EMAIL=bench@example.invalid

now_ms() { echo $((${EPOCHREALTIME/[.,]/} / 1000)); }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

a="$work/a"
git clone -q --no-checkout "$repository" "$a"
# Files a partial clone lacks (large media) are left out of the checkout.
git -C "$a" checkout -q HEAD -- . 2>/dev/null || git -C "$a" checkout HEAD -- . || true
git -C "$a" checkout -q -B bench
(cd "$a" && npm ci --no-audit --no-fund --ignore-scripts >"$work/npm.log" 2>&1) || {
    tail -20 "$work/npm.log"
    exit 1
}
printf '.trelvanic/\n' >>"$a/.gitignore"

# --- the root marker: trelv init, then the workspace's own build task ----------------
(cd "$a" && "$trelv" init)
node - "$a/trelvanic.json" "$build" "$outputs" "$check" "${TABLE:-{\}}" <<'JS'
const fs = require('fs');
const [file, build, outputs, check, table] = process.argv.slice(2);
const marker = JSON.parse(fs.readFileSync(file));
marker.tasks = marker.tasks || {};
marker.tasks[build] = { deps: ['^' + build], outputs: [outputs] };
marker.tasks[check] = { deps: [build], outputs: [] };
for (const [name, settings] of Object.entries(JSON.parse(table)))
  marker.tasks[name] = Object.assign(marker.tasks[name] || {}, settings);
fs.writeFileSync(file, JSON.stringify(marker, null, 2) + '\n');
JS
scope=()
for f in ${SCOPE:-}; do scope+=(--filter "$f"); done
cat "$a/trelvanic.json"
git -C "$a" add -A && git -C "$a" commit -qm "trelvanic.json"
members=$(cd "$a" && "$trelv" "${scope[@]}" "$build" -n --json | node -e "
console.log(JSON.parse(require('fs').readFileSync(0)).tasks.filter(t => t.endsWith(':$build')).length)")
echo "builds in scope: $members"

# --- 1. the cold build -------------------------------------------------------------
start=$(now_ms)
(cd "$a" && "$trelv" "${scope[@]}" "$build" -j "$jobs" >"$work/build.log" 2>&1) || {
    tail -40 "$work/build.log"
    echo "the cold build failed"
    exit 1
}
cold=$(($(now_ms) - start))
ran=$(grep -c "^\[OK\] .*:$build\|^✓ .*:$build" "$work/build.log" || true)
echo "1. cold build: ${cold} ms, ${ran} of ${members} builds ran"

# --- 2. a fresh clone restores -----------------------------------------------------
b="$work/b"
git clone -q "$a" "$b"
start=$(now_ms)
out=$(cd "$b" && "$trelv" "${scope[@]}" "$build" -j "$jobs" 2>&1)
warm=$(($(now_ms) - start))
echo "2. fresh clone: ${warm} ms; $(printf '%s\n' "$out" | grep -E '^Cached:' || echo 'Cached: 0') of ${members}"

# --- 3. an edit and --affected -------------------------------------------------------
echo "// edited by bench/monorepo.sh" >>"$a/$edit"
owner=$(cd "$a" && "$trelv" --list --json | node -e "
const d = JSON.parse(require('fs').readFileSync(0));
const file = process.argv[1];
const own = d.packages.filter(p => file.startsWith(p.path + '/')).sort((x, y) => y.path.length - x.path.length)[0];
console.log(own.name)" "$edit")
expected=$(cd "$a" && "$trelv" "${scope[@]}" --filter "...$owner" "$check" -n --json | node -e "
console.log(JSON.parse(require('fs').readFileSync(0)).tasks.filter(t => t.endsWith(':$check')).sort().join(' '))")
affected=$(cd "$a" && TRELV_BASE=HEAD "$trelv" "${scope[@]}" --affected "$check" -n --json | node -e "
console.log(JSON.parse(require('fs').readFileSync(0)).tasks.filter(t => t.endsWith(':$check')).sort().join(' '))")
echo "3. edited $edit (member $owner); --affected $check would run: ${affected:-nothing}"
[ "$affected" = "$expected" ] && echo "   the same as --filter '...$owner': yes" || echo "   expected: $expected"
start=$(now_ms)
(cd "$a" && TRELV_BASE=HEAD "$trelv" "${scope[@]}" --affected "$check" -j "$jobs" --continue >"$work/check.log" 2>&1) || true
echo "   run: $(($(now_ms) - start)) ms; $(grep -E '^(✓|✗|\[OK\]|\[FAIL\]) .*task\(s\)' "$work/check.log" | tail -1)"

# --- 4. discovery: manifests against trelv.json files ---------------------------------
h="$work/hand"
git clone -q "$a" "$h"
(cd "$a" && "$trelv" --list --json) | node -e "
const fs = require('fs'), path = require('path');
const d = JSON.parse(fs.readFileSync(0));
for (const p of d.packages) {
  const tasks = p.tasks.map(t => ({ name: t.name, script: t.script, deps: t.deps }));
  fs.writeFileSync(path.join('$h', p.path, 'trelv.json'), JSON.stringify({ name: p.name, tasks }) + '\n');
}"
echo '{"name":"hand"}' >"$h/trelvanic.json"
ln -s "$a/node_modules" "$h/node_modules"
for ((i = 0; i < 7; i++)); do
    for tree in a h; do
        dir="$work/$tree"
        [ "$tree" = h ] && dir="$h"
        start=${EPOCHREALTIME/[.,]/}
        (cd "$dir" && "$trelv" --list >/dev/null 2>&1)
        end=${EPOCHREALTIME/[.,]/}
        echo $(((end - start) / 1000)) >>"$work/$tree.list"
    done
done
m=$(median <"$work/a.list") t=$(median <"$work/h.list")
echo "4. discovery (--list): from the manifests ${m} ms, from trelv.json files ${t} ms =" \
    "$(awk -v a="$m" -v b="$t" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')x"
