#!/usr/bin/env bash
# Runs clang-tidy (Debian's clang-tidy-16) with .clang-tidy over the sources (not the
# tests): function size and parameter count, use after move, dangling views. It reads
# the dev preset's compile commands, with the standard spelled as clang 16 knows it and
# __cpp_concepts as C++20's final value (clang 16 implements what libstdc++ 12's
# <expected> needs but does not announce it yet, as the fuzz preset says too).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh tidy
if [ ! -f build/dev/compile_commands.json ]; then
    cmake --preset dev >/dev/null
fi
work=build/tidy
mkdir -p "$work"
sed -e 's/-std=c++23/-std=c++2b -U__cpp_concepts -D__cpp_concepts=202002L/g' \
    -e 's/-fno-sanitize-recover=undefined//g' build/dev/compile_commands.json >"$work/compile_commands.json"
# The generated headers the sources include.
cmake --build --preset dev --target trelvanic >/dev/null
if ! find src -name '*.cpp' ! -name '*_test.cpp' | sort |
    xargs -P "$(nproc)" -n 4 clang-tidy-16 -p "$work" --quiet >"$work/out.txt" 2>&1; then
    grep -v "warnings generated" "$work/out.txt" >&2
    echo "tidy: see above" >&2
    exit 1
fi
echo "tidy: clean"
