#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need (zsh and fish for the
# completion check, and ccache, which the build uses when it is there); only the
# missing ones.
# With "fuzz", also the clang and libFuzzer that the fuzz preset builds with; with
# "tidy", clang-tidy.
set -euo pipefail

packages=(cmake ninja-build g++ libcli11-dev nlohmann-json3-dev libspdlog-dev libfmt-dev libssl-dev libgtest-dev
    git python3-jsonschema dpkg-dev watchman protobuf-compiler libcurl4-openssl-dev nginx-light graphviz
    libgraphviz-dev ccache libyaml-cpp-dev libtomlplusplus-dev zsh fish openssl strace)
if [ "${1:-}" = "fuzz" ]; then
    packages+=(clang-16 libclang-rt-16-dev)
fi
# With "tidy", clang-tidy for scripts/tidy.sh.
if [ "${1:-}" = "tidy" ]; then
    packages+=(clang-tidy-16)
fi
# npm runs the scripts of the workspace tests (a machine whose node bundles it keeps that one).
if ! command -v npm >/dev/null; then
    packages+=(npm)
fi

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
    sudo="sudo"
fi
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
