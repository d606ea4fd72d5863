#!/usr/bin/env bash
# Installs the Debian 12 packages that the build, the tests and the demo need, and those named as
# arguments (the missing ones only).
set -euo pipefail

packages=(cmake make g++ pkg-config qt6-base-dev libgtest-dev libgmock-dev python3 openssl dbus-daemon systemd)
packages+=("$@") # further packages that a caller needs
missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
