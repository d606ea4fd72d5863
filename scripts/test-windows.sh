#!/usr/bin/env bash
# Runs the Windows build's tests under wine: a throwaway wine prefix, one wineserver kept warm for
# the whole run, ctest with the test executables started through wine.
#
#   scripts/test-windows.sh <project build folder> [ctest arguments...]
set -euo pipefail

build="${1:?usage: test-windows.sh <project build folder> [ctest arguments...]}"
shift

prefix="$(mktemp -d "${TMPDIR:-/tmp}/kelvane-wine.XXXXXX")"
export WINEPREFIX="$prefix"
export WINEDEBUG=-all
export DISPLAY=
export WINEDLLOVERRIDES="mscoree,mshtml="

finish() {
    wineserver -k 2>/dev/null || true
    rm -rf "$prefix"
}
trap finish EXIT

# The prefix's background programs (services.exe and the rest) must not hold this script's output
# open, or whoever reads it waits for them. The prefix is set up with servers of its own that end,
# and only then started under the persistent wineserver: booting under it leaves two services.exe,
# each with a service database of its own, and sc.exe then meets either.
wineboot -i </dev/null >/dev/null 2>&1
wineserver -w
# Windows (EnumWindows, WM_CLOSE) need a graphics driver; the null one needs no display. The
# desktop reads it when it starts, so it is set before the prefix starts for the tests.
wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f </dev/null >/dev/null 2>&1
wineserver -w
wineserver -p </dev/null >/dev/null 2>&1
wineboot </dev/null >/dev/null 2>&1

# Wine's powershell.exe is a stub that reads its standard input to the end; started detached (a
# toast) it may wait for ever on a pipe that another process keeps open, and with it ctest. The
# tests' stand-in takes its place: told nothing, it ends at once.
standIn="$build/tests/support/powershell.exe"
if [ -f "$standIn" ]; then
    cp "$standIn" "$WINEPREFIX/drive_c/windows/system32/WindowsPowerShell/v1.0/powershell.exe"
fi

# A case that ends but leaves a detached child holding its output (a toast's PowerShell under wine
# has done so once) must not hold the run: such a case times out and, like a case that fails once
# under load, gets one more run.
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 300 --repeat until-pass:2 "$@"
