#!/usr/bin/env bash
# The bash completion registers itself, completes option values and the pkg:task
# names of examples/. Usage: completion_check.sh TRELV_BINARY
set -uo pipefail
trelv="$1"
here="$(cd "$(dirname "$0")/.." && pwd)"
export PATH="$(dirname "$trelv"):$PATH"
cd "$here/examples"
failures=0
complete_words() {  # words...: what _trelv offers for the last word
    bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _trelv; printf "%s\n" "${COMPREPLY[@]}" | sort | tr "\n" " "' \
        _ "$here/completions/trelv.bash" "$@"
}
expect() {  # label expected actual
    if [ "$2" = "$3" ]; then echo "ok   $1"; else echo "FAIL $1: expected '$2', got '$3'"; failures=$((failures + 1)); fi
}
expect "registered" "complete -F _trelv trelv" "$(bash -c 'source "$1"; complete -p trelv' _ "$here/completions/trelv.bash")"
expect "task names" "web:build web:lint web:test " "$(complete_words trelv we)"
expect "color values" "always auto " "$(complete_words trelv --color a)"
expect "options" "--list --list-package " "$(complete_words trelv --lis)"
expect "cache options" "--cache-max-size " "$(complete_words trelv --cache)"
expect "picture options" "--graph --graph= " "$(complete_words trelv --gra)"
expect "filter packages" "web " "$(complete_words trelv --filter w)"
echo "$((7 - failures)) passed, $failures failed"
[ $failures -eq 0 ]
