#!/usr/bin/env bash
# The main job, end to end on this machine: Kelvane 1.0.0 is installed in a temporary world, a
# local demo update server demands 2.0.0, and one one-shot run of Halcyra downloads, verifies and
# installs it. Halcyra is built with the demo server's address as its manifest address (a
# deployment setting); nothing outside the temporary world and 127.0.0.1 is touched.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KELVANE_DEMO_BUILD_DIR:-$here/build-demo}"
port="${KELVANE_DEMO_PORT:-48123}"
manifest_url="http://127.0.0.1:$port/kelvane/manifest.json"

"$here/scripts/install-packages.sh"
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVANE_MANIFEST_URL="$manifest_url" >/dev/null
cmake --build "$build" -j "$(nproc)" --target halcyra seed_installation_state >/dev/null

world="$(mktemp -d)"
server_pid=""
cleanup() {
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
    [ -n "${KELVANE_DEMO_KEEP:-}" ] || rm -rf "$world"
}
trap cleanup EXIT

# The machine: data folders, registry hives and the installed application live in the world.
export ProgramData="$world/ProgramData"
export ProgramFiles="$world/Program Files"
export PLATFORM_REGISTRY_MACHINE="$world/registry/machine"
export PLATFORM_REGISTRY_USER="$world/registry/user"
export XDG_DATA_HOME="$world/home/.local/share"
install_dir="$world/home/Apps/Kelvane"
mkdir -p "$install_dir" "$world/server/kelvane"
printf 'Kelvane 1.0.0\n' > "$install_dir/Kelvane.exe"
"$build/tests/support/seed_installation_state" write current-user "$install_dir" 1.0.0

# The update server's content: the 2.0.0 package and a manifest that demands 2.0.0.
python3 - "$world/server/kelvane" "$port" <<'PY'
import hashlib, io, json, sys, zipfile
folder, port = sys.argv[1], sys.argv[2]
main_exe = b"Kelvane 2.0.0\n"
archive = io.BytesIO()
with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as package:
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
"$build/tests/support/seed_installation_state" show
echo
echo "== one-shot check: $build/service/Halcyra"
"$build/service/Halcyra"
echo "exit code: $?"
echo
echo "== update log ($ProgramData/Orvessa/Kelvane/Logs/updater.log)"
cat "$ProgramData/Orvessa/Kelvane/Logs/updater.log"
echo
echo "== after: installation state"
"$build/tests/support/seed_installation_state" show || true
echo
echo "== installed files"
(cd "$world/home/Apps" && find . -type f | sort | while read -r file; do printf '%s: %s\n' "$file" "$(head -c 60 "$file")"; done)
