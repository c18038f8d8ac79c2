#!/usr/bin/env bash
# Builds the libFuzzer targets (preset fuzz: clang 16 with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each of them, seeded from the JSON corpus and
# the request table in ../shared.
#   scripts/fuzz.sh              60 seconds a target
#   scripts/fuzz.sh 30           30 seconds a target
#   scripts/fuzz.sh -runs=10000000   a number of inputs a target
# The fuzz preset defines __cpp_concepts as C++20's final value: clang 16 implements
# what libstdc++ 12's <expected> needs but does not announce it yet.
set -euo pipefail
cd "$(dirname "$0")/.."
limit="${1:-60}"
case "$limit" in
    -runs=*) budget=("$limit") ;;
    *) budget=("-max_total_time=$limit") ;;
esac

scripts/install-deps.sh fuzz
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

shared=../shared
if [ ! -d "$shared/jsontestsuite/test_parsing" ] || [ ! -f "$shared/json-diagnostics.md" ]; then
    if [ "${CI:-}" = "true" ]; then
        echo "fuzz: $shared is missing (required in CI)" >&2
        exit 1
    fi
    echo "fuzz: $shared is missing; running without seeds" >&2
fi

work=build/fuzz/work
rm -rf "$work/seeds"
mkdir -p "$work/seeds/json" "$work/seeds/requests"
if [ -d "$shared/jsontestsuite/test_parsing" ]; then
    cp "$shared"/jsontestsuite/test_parsing/* "$work/seeds/json/"
fi
find examples -name trelv.json -exec sh -c 'cp "$1" "$2/example-$(echo "$1" | tr / _)"' _ {} "$work/seeds/json" \;
printf '{\n  "version": 1,\n  "packages": {\n    "web": {\n      "name": "web",\n      "path": "apps/web",\n      "last_built": 1700000000000,\n      "structure_hash": "%064d"\n    }\n  }\n}' 0 >"$work/seeds/json/state-example"
if [ -f "$shared/json-diagnostics.md" ]; then
    # The input cell of every table row: "| `line` | outcome |".
    n=0
    grep '^| `' "$shared/json-diagnostics.md" | sed -e 's/^| `//' -e 's/` | .*$//' | while IFS= read -r line; do
        n=$((n + 1))
        printf '%s' "$line" >"$work/seeds/requests/row-$n"
    done
fi
for request in '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}}' \
    '{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"get_affected_packages","arguments":{"files":["a/b"]}}}' \
    '{"jsonrpc":"2.0","id":3,"method":"resources/read","params":{"uri":"trelv://state"}}'; do
    printf '%s' "$request" >"$work/seeds/requests/request-$(printf '%s' "$request" | cksum | cut -d' ' -f1)"
done

run() {
    local target="$1" seeds="$2"
    mkdir -p "$work/corpus/$target"
    local log="$work/$target.log"
    echo "== $target"
    if "build/fuzz/fuzz/${target}_fuzz" "${budget[@]}" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$work/$target-" "$work/corpus/$target" "$seeds" >"$log" 2>&1; then
        grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|Done )' "$log" || true
        return 0
    fi
    tail -n 60 "$log"
    return 1
}

status=0
run json_reader "$work/seeds/json" || status=1
run package_spec "$work/seeds/json" || status=1
run state_file "$work/seeds/json" || status=1
run mcp_request "$work/seeds/requests" || status=1
mkdir -p "$work/seeds/mirror"
run tree_mirror "$work/seeds/mirror" || status=1
mkdir -p "$work/seeds/action_result"
# One result with files, an exit code and output digests, as the cache writes them.
printf '\x12\x50\x0a\x06dist/a\x12\x44\x0a\x40%064d\x10\x05\x20\x01\x20\x02\x32\x44\x0a\x40%064d\x10\x03' 0 0 \
    >"$work/seeds/action_result/one"
run action_result "$work/seeds/action_result" || status=1
exit $status
