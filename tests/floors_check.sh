#!/usr/bin/env bash
# Checks that no source file includes from a folder on a floor above its own.
set -euo pipefail
cd "$(dirname "$0")/../src"
floor() {
    case "$1" in
        base) echo 0 ;;
        fs | json) echo 1 ;;
        model) echo 2 ;;
        config | discovery | tasks | state | execution | watchman | cache) echo 3 ;;
        plan) echo 4 ;;
        watch | mcp | run) echo 5 ;;
        app) echo 6 ;;
        *) echo 9 ;;  # not a floor: reported below
    esac
}
bad=0
for file in */*.cpp */*.hpp; do
    case "$file" in *_test.cpp) continue ;; esac  # tests may use their own helpers
    own=$(floor "${file%%/*}")
    if [ "$own" -eq 9 ]; then
        echo "$file lies in a folder that is no floor"
        bad=1
    fi
    while read -r included; do
        folder=${included%%/*}
        [ "$folder" = "$included" ] && continue  # a generated header (version.hpp)
        if [ "$(floor "$folder")" -gt "$own" ]; then
            echo "$file includes $included, a floor above its own"
            bad=1
        fi
    done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file")
done
[ "$bad" -eq 0 ] && echo "floors: no file includes from a folder above its own"
exit "$bad"
