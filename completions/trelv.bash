# bash completion for trelv: options, their values, and the pkg:task and :task names
# of the repository around the current directory (read from `trelv --list --json`).

_trelv_tasks() {
    local tasks
    tasks=$(trelv --list --json 2>/dev/null | sed -n '/^  "tasks": \[/,/^  \]/s/^    "\(.*\)",\{0,1\}$/\1/p')
    [ -n "$tasks" ] || return
    printf '%s\n' "$tasks"
    printf '%s\n' "$tasks" | sed 's/.*:/:/' | sort -u
}

_trelv_packages() {
    trelv --list --json 2>/dev/null | sed -n 's/^      "name": "\(.*\)",\{0,1\}$/\1/p'
}

# Offers the lines of $1 that start with $2, each quoted for the shell: names come from
# the repository and are data, never words for the shell to expand (compgen -W would).
_trelv_offer() {
    local line
    COMPREPLY=()
    while IFS= read -r line; do
        [ -n "$line" ] || continue
        if [[ "$line" == "$2"* ]]; then COMPREPLY+=("$(printf '%q' "$line")"); fi
    done <<<"$1"
}

_trelv() {
    local cur prev words cword
    if declare -F _get_comp_words_by_ref >/dev/null; then
        _get_comp_words_by_ref -n : cur prev words cword
    else
        cur="${COMP_WORDS[COMP_CWORD]}"
        prev="${COMP_WORDS[COMP_CWORD - 1]}"
    fi
    local IFS=$'\n'
    # --graph=FILE: bash splits the word at "=" (then prev is "=") or keeps it whole.
    if [ "$prev" = "=" ] && [ "${COMP_WORDS[COMP_CWORD - 2]}" = "--graph" ]; then
        COMPREPLY=($(compgen -f -- "$cur"))
        return
    fi
    if [[ "$cur" == --graph=* ]]; then
        COMPREPLY=($(compgen -P --graph= -f -- "${cur#--graph=}"))
        return
    fi
    case "$prev" in
        --color) COMPREPLY=($(compgen -W $'auto\nnever\nalways' -- "$cur")); return ;;
        --state-provider) COMPREPLY=($(compgen -W $'naive\ngit' -- "$cur")); return ;;
        --output) COMPREPLY=($(compgen -W $'prefixed\ngrouped' -- "$cur")); return ;;
        --status) COMPREPLY=($(compgen -W $'auto\nnever' -- "$cur")); return ;;
        --graph-edges) COMPREPLY=($(compgen -W $'reduced\nall' -- "$cur")); return ;;
        -j | --concurrency) COMPREPLY=($(compgen -W $'1\n2\n4\n8' -- "$cur")); return ;;
        --cache-max-size) COMPREPLY=($(compgen -W $'1G\n5G\n10G\n50G' -- "$cur")); return ;;
        --profile) COMPREPLY=($(compgen -f -- "$cur")); return ;;
        --list-package | --inspect-package | --filter) _trelv_offer "$(_trelv_packages)" "$cur"; return ;;
        --git-base | --git-head)
            _trelv_offer "$(git for-each-ref --format='%(refname:short)' 2>/dev/null)" "$cur"
            return
            ;;
    esac
    if [[ "$cur" == -* ]]; then
        local options=$'-h\n--help\n-V\n--version\n-v\n--verbose\n-n\n--dry-run\n--force\n--color\n--list\n--list-package\n--inspect\n--inspect-package\n--state-provider\n--git-base\n--git-head\n--filter\n--affected\n--mcp\n-j\n--concurrency\n--output\n--status\n--strict\n--continue\n--json\n--no-watchman\n--watch\n--explain\n--no-cache\n--cache-max-size\n--remote-cache\n--remote-cache-read-only\n--summarize\n--profile\n--graph\n--graph=\n--graph-edges'
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
        return
    fi
    _trelv_offer "$(_trelv_tasks)" "$cur"
    if declare -F __ltrim_colon_completions >/dev/null; then __ltrim_colon_completions "$cur"; fi
}

complete -F _trelv trelv
