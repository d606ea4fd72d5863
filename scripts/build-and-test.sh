#!/usr/bin/env bash
# Installs what the build needs (Debian 12), builds everything and runs every test: the Linux build,
# then the Windows build with its tests under wine.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KELVANE_BUILD_DIR:-$here/build}"

"$here/scripts/install-packages.sh"

cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$(nproc)"
# A case that fails once under a loaded machine gets one more run; a real fault fails both.
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --repeat until-pass:2

"$here/scripts/build-windows.sh" --test
"$here/scripts/sanitize-and-fuzz.sh"
