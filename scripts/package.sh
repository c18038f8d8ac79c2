#!/usr/bin/env bash
# Builds the release preset and the Debian package trelvanic_<version>_<arch>.deb in
# build/release, then unpacks it into a scratch root to check that it holds the
# program, the manual page, the three completions and the schemas, and that the
# unpacked trelv runs.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release
(cd build/release && cpack -G DEB >/dev/null)
deb=$(ls build/release/trelvanic_*.deb)
echo "package: $deb"
dpkg-deb -f "$deb" Package Version Architecture Depends

scratch=build/release/scratch-root
rm -rf "$scratch"
dpkg -x "$deb" "$scratch"
for f in usr/bin/trelv usr/share/man/man1/trelv.1 usr/share/bash-completion/completions/trelv \
    usr/share/zsh/vendor-completions/_trelv usr/share/fish/vendor_completions.d/trelv.fish \
    usr/share/trelvanic/schema/trelvanic.schema.json usr/share/trelvanic/schema/trelv.schema.json \
    usr/share/trelvanic/schema/run-summary.schema.json; do
    if [ ! -f "$scratch/$f" ]; then
        echo "package: $f is missing" >&2
        exit 1
    fi
done
"$scratch/usr/bin/trelv" -V
echo "package: all files present"
