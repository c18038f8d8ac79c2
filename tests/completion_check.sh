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
passes=0
complete_words() {  # words...: what _trelv offers for the last word
    bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _trelv; printf "%s\n" "${COMPREPLY[@]}" | sort | tr "\n" " "' \
        _ "$here/completions/trelv.bash" "$@"
}
expect() {  # label expected actual
    if [ "$2" = "$3" ]; then echo "ok   $1"; passes=$((passes + 1)); else echo "FAIL $1: expected '$2', got '$3'"; failures=$((failures + 1)); fi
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
# Names from a repository are data: a package or task named like a command substitution
# is offered quoted, and nothing runs.
hostile="$(mktemp -d)"
mkdir -p "$hostile/p"
echo '{"name": "h"}' >"$hostile/trelvanic.json"
echo '{"name": "$(touch PWN1)", "tasks": [{"name": "`touch PWN2`", "script": "true"}, {"name": "b$(touch PWN3)", "script": "true"}]}' >"$hostile/p/trelv.json"
(cd "$hostile" && git init -q && git -c user.name=t -c user.email=t@example.com commit -q --allow-empty -m x && git branch 'x$(touch${IFS}PWN4)' 2>/dev/null)
offered="$(cd "$hostile" && complete_words trelv ''; complete_words trelv --filter ''; complete_words trelv --git-base x; complete_words trelv b)"
expect "hostile names run nothing" "" "$(ls "$hostile" | grep PWN)"
expect "hostile names offered quoted" "yes" "$(case "$offered" in *'\$\(touch\ PWN1\)'*'\`touch\ PWN2\`'*) echo yes ;; *) echo "no: $offered" ;; esac)"
if command -v zsh >/dev/null; then
    rm -f "$hostile"/PWN*
    (cd "$hostile" && zsh -fc "autoload -Uz compinit; compinit -u 2>/dev/null; source $here/completions/_trelv 2>/dev/null; _trelv_tasks 2>/dev/null; _trelv_packages 2>/dev/null" >/dev/null 2>&1)
    expect "zsh: hostile names run nothing" "" "$(ls "$hostile" | grep PWN)"
fi
if command -v fish >/dev/null; then
    rm -f "$hostile"/PWN*
    (cd "$hostile" && fish -c "source $here/completions/trelv.fish; complete -C 'trelv '; complete -C 'trelv --filter '" >/dev/null 2>&1)
    expect "fish: hostile names run nothing" "" "$(ls "$hostile" | grep PWN)"
fi
rm -rf "$hostile"
# zsh and fish read their files without complaint, where they are installed.
if command -v zsh >/dev/null; then
    expect "zsh parses _trelv" "0" "$(zsh -n "$here/completions/_trelv"; echo $?)"
    expect "zsh :task forms" ":build :test " "$(zsh -fc 'tasks=(web:build web:test ui:build); print -l ${(u)tasks/#*:/:}' | sort | tr '\n' ' ')"
fi
if command -v fish >/dev/null; then
    expect "fish :task names" ":build " "$(fish -c "source $here/completions/trelv.fish; complete -C 'trelv :b'" | cut -f1 | sort | tr '\n' ' ')"
fi
echo "$passes passed, $failures failed"
[ $failures -eq 0 ]
