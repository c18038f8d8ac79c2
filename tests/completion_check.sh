#!/usr/bin/env bash
# The bash completion registers itself, completes option values, the pkg:task and :task
# names of examples/ and files after --graph= and --profile; zsh and fish (where
# installed) read theirs and offer the :task forms. Usage: completion_check.sh TRELV_BINARY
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
expect "picture options" "--graph --graph-edges --graph= " "$(complete_words trelv --gra)"
expect "filter packages" "web " "$(complete_words trelv --filter w)"
expect "list-package packages" "web " "$(complete_words trelv --list-package w)"
expect ":task names" ":build " "$(complete_words trelv :b)"
expect "status values" "never " "$(complete_words trelv --status n)"
expect "--graph=FILE, split at =" "trelvanic.json " "$(complete_words trelv --graph = trelvanic.j)"
expect "--graph=FILE, one word" "--graph=trelvanic.json " "$(complete_words trelv --graph=trelvanic.j)"
expect "--profile FILE" "trelvanic.json " "$(complete_words trelv --profile trelvanic.j)"
# zsh and fish read their files without complaint, where they are installed.
if command -v zsh >/dev/null; then
    expect "zsh parses _trelv" "0" "$(zsh -n "$here/completions/_trelv"; echo $?)"
    expect "zsh :task forms" ":build :test " "$(zsh -fc 'tasks=(web:build web:test ui:build); print -l ${(u)tasks/#*:/:}' | sort | tr '\n' ' ')"
fi
if command -v fish >/dev/null; then
    expect "fish :task names" ":build " "$(fish -c "source $here/completions/trelv.fish; complete -C 'trelv :b'" | cut -f1 | sort | tr '\n' ' ')"
fi
echo "$((14 - failures)) passed, $failures failed"
[ $failures -eq 0 ]
