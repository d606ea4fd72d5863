#!/usr/bin/env bash
# Cross-builds the Windows programs and their tests on Debian 12: installs mingw-w64 and wine,
# builds Qt Core + Network and GoogleTest for mingw once (kept in the build folder), builds the
# project with that Qt and puts the DLLs beside the executables.
#
#   scripts/build-windows.sh            build only
#   scripts/build-windows.sh --test     build, then run every test under wine
#
# KELVANE_WINDOWS_BUILD_DIR  build folder (default: build-windows in the checkout)
# KELVANE_MINGW_QT_PREFIX    an installed Qt for mingw to reuse (default: <build folder>/qt-mingw)
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KELVANE_WINDOWS_BUILD_DIR:-$here/build-windows}"
qtPrefix="${KELVANE_MINGW_QT_PREFIX:-$build/qt-mingw}"
gtestPrefix="$build/googletest-mingw"
toolchain="$here/cmake/mingw-w64-x86_64.cmake"
runTests=0
[ "${1:-}" = "--test" ] && runTests=1

log() { printf '== %s\n' "$*"; }

installPackages() {
    local packages=(cmake ninja-build g++ qt6-base-dev qt6-base-dev-tools g++-mingw-w64-x86-64-posix
                    wine64 wine libgnutls30 googletest dpkg-dev xz-utils)
    local missing=()
    for package in "${packages[@]}"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
}

# deb-src lines for the archive and suites of the machine's own apt sources, in a private apt
# configuration, so that the system's sources stay as they are.
writeSourceList() {
    local list="$1"
    : > "$list"
    local file
    for file in /etc/apt/sources.list.d/*.sources; do
        [ -f "$file" ] || continue
        awk '
            function flush() {
                if (uris != "" && suites != "" && (types ~ /deb/))
                    printf "Types: deb-src\nURIs: %s\nSuites: %s\nComponents: %s\nSigned-By: %s\n\n", uris, suites, components, signedBy
                types = uris = suites = components = signedBy = ""
            }
            /^[[:space:]]*$/ { flush(); next }
            /^#/ { next }
            /^Types:/ { sub(/^Types:[[:space:]]*/, ""); types = $0 }
            /^URIs:/ { sub(/^URIs:[[:space:]]*/, ""); uris = $0 }
            /^Suites:/ { sub(/^Suites:[[:space:]]*/, ""); suites = $0 }
            /^Components:/ { sub(/^Components:[[:space:]]*/, ""); components = $0 }
            /^Signed-By:/ { sub(/^Signed-By:[[:space:]]*/, ""); signedBy = $0 }
            END { flush() }
        ' "$file" >> "$list"
    done
    if [ -f /etc/apt/sources.list ]; then
        grep -E '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' > "$list.list" || true
    fi
}

fetchQtSource() {
    local work="$1"
    local aptDir="$work/apt"
    mkdir -p "$aptDir/lists/partial" "$aptDir/parts"
    writeSourceList "$aptDir/parts/sources.sources"
    [ -s "$aptDir/parts/sources.sources.list" ] && mv "$aptDir/parts/sources.sources.list" "$aptDir/parts/extra.list"
    local options=(-o "Dir::Etc::SourceList=/nonexistent" -o "Dir::Etc::SourceParts=$aptDir/parts"
                   -o "Dir::State::Lists=$aptDir/lists" -o "Debug::NoLocking=1")
    apt-get "${options[@]}" update
    local version
    version="$(dpkg-query -W -f='${source:Version}' qt6-base-dev)"
    (cd "$work" && apt-get "${options[@]}" source --download-only "qt6-base=$version")
    (cd "$work" && dpkg-source --no-check -x qt6-base_*.dsc qtbase-src)
}

buildQt() {
    [ -x "$qtPrefix/bin/qt-cmake" ] && return
    log "building Qt Core + Network for mingw into $qtPrefix"
    local work="$build/qt-source"
    rm -rf "$work"
    mkdir -p "$work"
    fetchQtSource "$work"
    cmake -S "$work/qtbase-src" -B "$work/build" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DCMAKE_CROSSCOMPILING_EMULATOR= \
        -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$qtPrefix" \
        -DBUILD_SHARED_LIBS=ON \
        -DQT_HOST_PATH=/usr \
        -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
        -DQT_QMAKE_TARGET_MKSPEC=win32-g++ \
        -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF \
        -DFEATURE_gui=OFF -DFEATURE_widgets=OFF -DFEATURE_opengl=OFF -DFEATURE_dbus=OFF \
        -DFEATURE_sql=OFF -DFEATURE_testlib=OFF -DFEATURE_concurrent=OFF -DFEATURE_xml=OFF \
        -DFEATURE_printsupport=OFF -DINPUT_openssl=no -DFEATURE_openssl=OFF -DFEATURE_icu=OFF \
        -DFEATURE_zstd=OFF -DFEATURE_brotli=OFF -DFEATURE_sctp=OFF -DFEATURE_gssapi=OFF \
        -DFEATURE_libproxy=OFF -DFEATURE_system_zlib=OFF -DFEATURE_system_pcre2=OFF \
        -DFEATURE_system_doubleconversion=OFF -DFEATURE_schannel=ON
    cmake --build "$work/build" -j "$(nproc)"
    cmake --install "$work/build"
    rm -rf "$work"
}

buildGoogleTest() {
    [ -f "$gtestPrefix/lib/cmake/GTest/GTestConfig.cmake" ] && return
    log "building GoogleTest for mingw into $gtestPrefix"
    cmake -S /usr/src/googletest -B "$build/googletest-build" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_CROSSCOMPILING_EMULATOR= \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$gtestPrefix" \
        -Dgtest_disable_pthreads=OFF
    cmake --build "$build/googletest-build" -j "$(nproc)"
    cmake --install "$build/googletest-build"
    rm -rf "$build/googletest-build"
}

buildProject() {
    log "building the project for Windows"
    "$qtPrefix/bin/qt-cmake" -S "$here" -B "$build/project" -G Ninja \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DGTest_DIR="$gtestPrefix/lib/cmake/GTest" \
        -DKELVANE_MINGW_QT_PREFIX="$qtPrefix"
    cmake --build "$build/project" -j "$(nproc)"
}

installPackages
mkdir -p "$build"
buildQt
buildGoogleTest
buildProject

if [ "$runTests" -eq 1 ]; then
    "$here/scripts/test-windows.sh" "$build/project"
fi
