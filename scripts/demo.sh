#!/usr/bin/env bash
# The main job, end to end on this machine: Kelvane 1.0.0 is installed in a temporary world, a
# local demo update server demands 2.0.0, and one one-shot run of Halcyra downloads, verifies and
# installs it. Halcyra is built with the demo server's address as its manifest address (a
# deployment setting); nothing outside the temporary world and 127.0.0.1 is touched.
#
#   scripts/demo.sh              the Linux programs
#   scripts/demo.sh --windows    Halcyra.exe in a throwaway wine prefix (the machine of the world)
#
# Under wine the prefix's powershell.exe does nothing, so the world's prefix gets the tests' stand-in
# for it, which extracts the package's stored entries and prints the completion marker.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
port="${KELVANE_DEMO_PORT:-48123}"
manifest_url="http://127.0.0.1:$port/kelvane/manifest.json"
windows=0
case "${1:-}" in
    "") ;;
    --windows) windows=1 ;;
    *) echo "usage: $0 [--windows]" >&2; exit 2 ;;
esac

world="$(mktemp -d)"
server_pid=""
cleanup() {
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
    [ "$windows" -eq 1 ] && WINEPREFIX="$world/wine" wineserver -k 2>/dev/null || true
    [ -n "${KELVANE_DEMO_KEEP:-}" ] || rm -rf "$world"
}
trap cleanup EXIT

build_linux() {
    build="${KELVANE_DEMO_BUILD_DIR:-$here/build-demo}"
    "$here/scripts/install-packages.sh"
    cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVANE_MANIFEST_URL="$manifest_url" >/dev/null
    cmake --build "$build" -j "$(nproc)" --target halcyra seed_installation_state >/dev/null
    halcyra=("$build/service/Halcyra")
    seed=("$build/tests/support/seed_installation_state")
}

# The Windows build's Qt and GoogleTest (made once by build-windows.sh), then a demo build of its own
# with the demo address.
build_windows() {
    local windows_build="${KELVANE_WINDOWS_BUILD_DIR:-$here/build-windows}"
    local qt="${KELVANE_MINGW_QT_PREFIX:-$windows_build/qt-mingw}"
    build="${KELVANE_DEMO_BUILD_DIR:-$here/build-demo-windows}"
    KELVANE_WINDOWS_BUILD_DIR="$windows_build" KELVANE_MINGW_QT_PREFIX="$qt" "$here/scripts/build-windows.sh" >/dev/null
    "$qt/bin/qt-cmake" -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DGTest_DIR="$windows_build/googletest-mingw/lib/cmake/GTest" -DKELVANE_MINGW_QT_PREFIX="$qt" \
        -DKELVANE_MANIFEST_URL="$manifest_url" >/dev/null
    cmake --build "$build" -j "$(nproc)" --target halcyra seed_installation_state test_powershell >/dev/null

    export WINEPREFIX="$world/wine" WINEDEBUG=-all DISPLAY= WINEDLLOVERRIDES="mscoree,mshtml="
    mkdir -p "$WINEPREFIX"
    wineserver -p </dev/null >/dev/null 2>&1
    wineboot -i </dev/null >/dev/null 2>&1
    # Qt and the mingw runtime from where the build took them.
    local runtime
    runtime="$(dirname "$(x86_64-w64-mingw32-g++-posix -print-file-name=libstdc++-6.dll)")"
    export WINEPATH="$(winepath -w "$qt/bin");$(winepath -w "$runtime");$(winepath -w /usr/x86_64-w64-mingw32/lib)"
    cp "$build/tests/support/powershell.exe" "$WINEPREFIX/drive_c/windows/system32/WindowsPowerShell/v1.0/powershell.exe"
    export KELVANE_TEST_POWERSHELL_PLAY=$'extract\nout EXTRACT_DONE'
    halcyra=(wine "$build/service/Halcyra.exe")
    seed=(wine "$build/tests/support/seed_installation_state.exe")
}

if [ "$windows" -eq 1 ]; then
    build_windows
    # The prefix is the machine: its own ProgramData and registry.
    program_data="$WINEPREFIX/drive_c/ProgramData"
    apps="$WINEPREFIX/drive_c/Program Files/Orvessa"
    install_dir="$apps/Kelvane"
    install_path='C:\Program Files\Orvessa\Kelvane'
else
    build_linux
    # The machine: data folders, registry hives and the installed application live in the world.
    export ProgramData="$world/ProgramData"
    export ProgramFiles="$world/Program Files"
    export PLATFORM_REGISTRY_MACHINE="$world/registry/machine"
    export PLATFORM_REGISTRY_USER="$world/registry/user"
    export XDG_DATA_HOME="$world/home/.local/share"
    program_data="$ProgramData"
    apps="$world/home/Apps"
    install_dir="$apps/Kelvane"
    install_path="$install_dir"
fi
mkdir -p "$install_dir" "$world/server/kelvane"
printf 'Kelvane 1.0.0\n' > "$install_dir/Kelvane.exe"
"${seed[@]}" write current-user "$install_path" 1.0.0

# The update server's content: the 2.0.0 package (stored entries, which the stand-in for PowerShell
# reads too) and a manifest that demands 2.0.0.
python3 - "$world/server/kelvane" "$port" <<'PY'
import hashlib, io, json, sys, zipfile
folder, port = sys.argv[1], sys.argv[2]
main_exe = b"Kelvane 2.0.0\n"
archive = io.BytesIO()
with zipfile.ZipFile(archive, "w", zipfile.ZIP_STORED) as package:
    package.writestr("Kelvane.exe", main_exe)
    package.writestr("resources/readme.txt", "Kelvane 2.0.0 resources\n")
data = archive.getvalue()
with open(f"{folder}/kelvane-2.0.0.zip", "wb") as out:
    out.write(data)
build = {
    "app_name": "Kelvane",
    "version": "2.0.0",
    "force_update_version": "2.0.0",
    "zip_url": f"http://127.0.0.1:{port}/kelvane/kelvane-2.0.0.zip",
    "zip_sha256": hashlib.sha256(data).hexdigest(),
    "zip_size": len(data),
    "main_exe": "Kelvane.exe",
    "installer_sha256": hashlib.sha256(data).hexdigest(),
    "main_exe_sha256": hashlib.sha256(main_exe).hexdigest(),
}
with open(f"{folder}/manifest.json", "w") as out:
    json.dump({"platforms": {"windows": build}, "update_policy": {"notify_user": False}}, out, indent=2)
PY

python3 -m http.server "$port" --bind 127.0.0.1 --directory "$world/server" >"$world/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 50); do
    python3 -c "import socket,sys; socket.create_connection(('127.0.0.1', $port), 1)" 2>/dev/null && break
    sleep 0.1
done

echo "== before: installation state"
"${seed[@]}" show
echo
echo "== one-shot check: ${halcyra[*]}"
status=0
"${halcyra[@]}" || status=$?
echo "exit code: $status"
echo
echo "== update log ($program_data/Orvessa/Kelvane/Logs/updater.log)"
cat "$program_data/Orvessa/Kelvane/Logs/updater.log"
echo
echo "== after: installation state"
"${seed[@]}" show || true
echo
echo "== installed files"
(cd "$apps" && find . -type f | sort | while read -r file; do printf '%s: %s\n' "$file" "$(head -c 60 "$file")"; done)
