#!/usr/bin/env bash
# Checks the JSON Schemas in schema/ with a real validator (Debian's python3-jsonschema,
# draft 2020-12) on examples/ and a table of invalid files, and that trelv's readers
# agree with the schema on each: a file the schema accepts loads without a warning,
# one it rejects does not.
# Usage: schema_check.sh TRELV_BINARY
set -uo pipefail
trelv="$1"
here="$(cd "$(dirname "$0")/.." && pwd)"
python=/usr/bin/python3
if ! "$python" -c 'import jsonschema' 2>/dev/null; then
    echo "failed: python3-jsonschema is not installed (scripts/install-deps.sh installs it)"
    exit 1
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0

# validate SCHEMA FILE: prints valid or invalid
validate() {
    "$python" - "$1" "$2" <<'PY'
import json, sys
from jsonschema import Draft202012Validator
schema = json.load(open(sys.argv[1]))
Draft202012Validator.check_schema(schema)
try:
    doc = json.load(open(sys.argv[2]))
except ValueError:
    print("invalid"); sys.exit(0)
print("valid" if Draft202012Validator(schema).is_valid(doc) else "invalid")
PY
}

# reader KIND FILE: valid when trelv loads the file without a warning
reader() {
    local repo="$work/repo"
    rm -rf "$repo"
    mkdir -p "$repo/p"
    if [ "$1" = marker ]; then
        cp "$2" "$repo/trelvanic.json"
    else
        echo '{"name":"r"}' >"$repo/trelvanic.json"
        cp "$2" "$repo/p/trelv.json"
    fi
    local err
    err=$(cd "$repo" && "$trelv" --list 2>&1 >/dev/null)
    local status=$?
    if [ $status -eq 0 ] && [ -z "$err" ]; then echo valid; else echo invalid; fi
}

check() {  # kind expected file
    local schema="$here/schema/trelv.schema.json"
    if [ "$1" = marker ]; then schema="$here/schema/trelvanic.schema.json"; fi
    local by_schema by_reader
    by_schema=$(validate "$schema" "$3")
    by_reader=$(reader "$1" "$3")
    if [ "$by_schema" != "$2" ] || [ "$by_reader" != "$2" ]; then
        echo "FAIL $1 $(basename "$3"): expected $2, schema says $by_schema, reader says $by_reader: $(cat "$3")"
        failures=$((failures + 1))
    else
        echo "ok   $1 $2: $(tr -d '\n' <"$3" | cut -c1-70)"
    fi
}

check marker valid "$here/examples/trelvanic.json"
while IFS= read -r spec; do check spec valid "$spec"; done < <(find "$here/examples" -name trelv.json | sort)

n=0
case_file() {  # kind expected json
    n=$((n + 1))
    printf '%s' "$3" >"$work/case$n.json"
    check "$1" "$2" "$work/case$n.json"
}
case_file marker valid '{"$schema": "../schema/trelvanic.schema.json", "name": "x"}'
case_file marker invalid '{}'
case_file marker invalid '{"name": 5}'
case_file marker invalid '{"name": "x", "path": []}'
case_file marker invalid '{"name": "x", "extra": 1}'
case_file marker invalid '[]'
case_file marker valid '{"name": "x", "global_inputs": ["/package-lock.json", "tools/*.cfg"], "global_env": ["CI"]}'
case_file marker invalid '{"name": "x", "global_inputs": "lock"}'
case_file marker invalid '{"name": "x", "global_env": ["A=1"]}'
case_file marker valid '{"name": "x", "remote_cache": {"url": "https://cache.example.com/i", "read_only": true, "timeout_ms": 500}}'
case_file marker invalid '{"name": "x", "remote_cache": {"url": "https://cache.example.com", "token": "t"}}'
case_file marker invalid '{"name": "x", "remote_cache": {"url": "https://u:p@cache.example.com"}}'
case_file marker invalid '{"name": "x", "remote_cache": {"url": "ftp://cache.example.com"}}'
case_file marker invalid '{"name": "x", "remote_cache": {"url": "https://cache.example.com/x?sig=s3cr3t"}}'
case_file marker invalid '{"name": "x", "remote_cache": {"read_only": true}}'
case_file marker valid '{"name": "x", "remote_cache": {"url": "https://c.example.com", "max_transfers": 128, "max_bytes_in_flight": 1048576, "ca_file": "/etc/ca.pem", "http2": true}}'
case_file marker invalid '{"name": "x", "remote_cache": {"url": "https://c.example.com", "max_transfers": 0}}'
case_file marker invalid '{"name": "x", "remote_cache": {"url": "https://c.example.com", "http2": "yes"}}'
case_file marker valid '{"name": "x", "summarize": true}'
case_file marker invalid '{"name": "x", "summarize": "yes"}'
case_file marker valid '{"name": "x", "pools": {"e2e": 1, "db": 2}, "concurrency": 4}'
case_file marker invalid '{"name": "x", "pools": {"e2e": 0}}'
case_file marker invalid '{"name": "x", "concurrency": 0}'
case_file marker valid '{"name": "x", "strict": true}'
case_file marker invalid '{"name": "x", "strict": 1}'
case_file marker invalid '{"name": "x", "tasks": {"build": {"output": ["dist/**"]}}}'
case_file marker valid '{"name": "x", "tasks": {"build": {"script": "cargo build -p {package}"}}}'
case_file marker invalid '{"name": "x", "tasks": {"build": {"script": 1}}}'
case_file marker invalid '{"name": "x", "tasks": {"build": {"name": "b"}}}'
case_file marker invalid '{"name": "x", "remote_cache": {"url": "https://cache.example.com", "timeout": 5}}'
case_file spec valid '{}'
case_file spec valid '{"$schema": "../schema/trelv.schema.json", "name": "x", "tasks": []}'
case_file spec valid '{"tasks": [{"name": "a", "script": "s", "deps": ["b", "other:c"], "always_run": true}]}'
case_file spec invalid '{"tasks": [{"name": "a", "script": "s", "note": 1}]}'
case_file spec invalid '{"tasks": [{"name": "a", "script": "s", "alwaysRun": true}]}'
case_file spec invalid '{"tasks": [{"name": "a", "command": "s"}]}'
case_file spec valid '{"files": ["a"], "path": "p"}'
case_file spec invalid '{"name": 1}'
case_file spec valid '{"tasks": [{"name": "a", "script": "s", "pool": "e2e"}]}'
case_file spec invalid '{"tasks": [{"name": "a", "script": "s", "pool": 1}]}'
case_file spec valid '{"tasks": [{"name": "a", "script": "s", "persistent": true, "ready_when": {"output": "Listening on [0-9]+", "timeout_s": 30}}]}'
case_file spec invalid '{"tasks": [{"name": "a", "script": "s", "ready_when": {"port": 8080}}]}'
case_file spec invalid '{"tasks": [{"name": "a", "script": "s", "persistent": true, "ready_when": {"port": 8080, "file": "up"}}]}'
case_file spec invalid '{"tasks": {}}'
case_file spec invalid '{"tasks": [{"name": "a"}]}'
case_file spec invalid '{"tasks": [{"script": "s"}]}'
case_file spec invalid '{"tasks": [{"name": "a", "script": 1}]}'
case_file spec invalid '{"tasks": [{"name": "a", "script": "s", "deps": "b"}]}'
case_file spec invalid '{"tasks": [{"name": "a", "script": "s", "deps": [1]}]}'
case_file spec invalid '{"tasks": [{"name": "a", "script": "s", "always_run": "yes"}]}'
case_file spec invalid '{"tasks": [5]}'
case_file spec valid '{"tasks": [{"name": "a", "script": "s", "outputs": ["dist/**"], "inputs": ["src/**", "!src/*.md", "/tsconfig.json"], "env": ["MODE"]}]}'
case_file spec valid '{"tasks": [{"name": "test", "script": "s", "outputs": []}]}'
case_file spec invalid '{"tasks": [{"name": "a", "script": "s", "outputs": "dist"}]}'
case_file spec invalid '{"tasks": [{"name": "a", "script": "s", "outputs": ["/dist"]}]}'
case_file spec invalid '{"tasks": [{"name": "a", "script": "s", "inputs": [3]}]}'
case_file spec invalid '{"tasks": [{"name": "a", "script": "s", "env": ["A=B"]}]}'
case_file spec invalid '{"files": [1]}'
case_file spec invalid '{"name": "x", "unknown": true}'
case_file spec invalid '"text"'

echo "$((n + 1 + $(find "$here/examples" -name trelv.json | wc -l) - failures)) passed, $failures failed"
[ $failures -eq 0 ]
