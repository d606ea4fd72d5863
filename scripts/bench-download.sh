#!/usr/bin/env bash
# Package download benchmark, run by hand (too big for the tests). For each package size it makes
# a package of random bytes, serves it on 127.0.0.1 with sendfile, checks with curl that the
# server is not what a download waits for, and then measures, run after run in turn:
#   curl -o            curl writing the package to a file, from the same server
#   download phase     PackageDownloader::download up to "download finished"
#   verify phase       its size and SHA-256 checks (QCryptographicHash), up to the end of the call
#   sha256sum          coreutils hashing the same file
#   peak RSS           the downloading process's maximum resident set size (/usr/bin/time -v)
# Times are medians over the runs, the peak is the highest of them. Everything lives in one
# temporary folder that is removed at the end.
#
# Settings (environment): KELVANE_BENCH_SIZES_MIB (default "1024 4096"), KELVANE_BENCH_RUNS
# (default 3), KELVANE_BENCH_DIR (parent of the temporary folder, default /var/tmp; needs about
# three times the largest size free), KELVANE_BENCH_BUILD_DIR (default build-bench).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KELVANE_BENCH_BUILD_DIR:-$here/build-bench}"
sizes_mib="${KELVANE_BENCH_SIZES_MIB:-1024 4096}"
runs="${KELVANE_BENCH_RUNS:-3}"

"$here/scripts/install-packages.sh" curl time
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(nproc)" --target download_probe package_file_server >/dev/null
probe="$build/tests/service/download_probe"
file_server="$build/tests/support/package_file_server"

work="$(mktemp -d "${KELVANE_BENCH_DIR:-/var/tmp}/kelvane-bench.XXXXXX")"
server_pid=""
stop_server() {
    if [ -n "$server_pid" ]; then
        kill "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
        server_pid=""
    fi
}
cleanup() {
    stop_server
    rm -rf "$work"
}
trap cleanup EXIT

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
maximum() { sort -g | tail -n 1; }
# Wall-clock seconds of a command, its output discarded.
seconds() { /usr/bin/time -f %e -o "$work/elapsed" "$@" >/dev/null 2>&1; cat "$work/elapsed"; }

# Run in this shell, not in a command substitution, so that stop_server knows the process.
start_server() {
    "$file_server" "$1" >"$work/server.out" 2>"$work/server.err" &
    server_pid=$!
    for _ in $(seq 100); do
        grep -q '^port ' "$work/server.out" 2>/dev/null && break
        sleep 0.05
    done
}

rows=()
for size_mib in $sizes_mib; do
    bytes=$((size_mib * 1024 * 1024))
    package="$work/package.zip"
    echo "== ${size_mib} MiB: making the package" >&2
    head -c "$bytes" /dev/urandom >"$package"
    sha256="$(sha256sum "$package" | cut -d' ' -f1)"
    start_server "$package"
    port="$(awk '/^port / { print $2 }' "$work/server.out")"
    [ -n "$port" ] || { cat "$work/server.err" >&2; exit 1; }
    url="http://127.0.0.1:$port/kelvane.zip"

    # The server must outrun a download to a file by far, or the comparison measures the server.
    null_s=(); for _ in $(seq "$runs"); do null_s+=("$(seconds curl -s -o /dev/null "$url")"); done
    null_median="$(printf '%s\n' "${null_s[@]}" | median)"

    curl_s=(); download_s=(); verify_s=(); sum_s=(); peak_kib=()
    for run in $(seq "$runs"); do
        echo "== ${size_mib} MiB: run $run of $runs" >&2
        rm -f "$work/curl.out"
        curl_s+=("$(seconds curl -s -o "$work/curl.out" "$url")")
        rm -f "$work/curl.out"

        rm -rf "$work/ProgramData"
        ProgramData="$work/ProgramData" /usr/bin/time -v -o "$work/time.txt" \
            "$probe" "$url" "$bytes" "$sha256" >"$work/probe.txt"
        grep -q '^result ok' "$work/probe.txt" || { cat "$work/probe.txt" >&2; exit 1; }
        download_s+=("$(awk '/^download_ms / { printf "%.2f", $2 / 1000 }' "$work/probe.txt")")
        verify_s+=("$(awk '/^verify_ms / { printf "%.2f", $2 / 1000 }' "$work/probe.txt")")
        peak_kib+=("$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$work/time.txt")")
        rm -rf "$work/ProgramData"

        sum_s+=("$(seconds sha256sum "$package")")
        echo "   curl -o ${curl_s[-1]} s, download ${download_s[-1]} s, verify ${verify_s[-1]} s," \
            "sha256sum ${sum_s[-1]} s, peak ${peak_kib[-1]} KiB" >&2
    done
    stop_server
    rm -f "$package"

    curl_median="$(printf '%s\n' "${curl_s[@]}" | median)"
    download_median="$(printf '%s\n' "${download_s[@]}" | median)"
    verify_median="$(printf '%s\n' "${verify_s[@]}" | median)"
    sum_median="$(printf '%s\n' "${sum_s[@]}" | median)"
    peak_max="$(printf '%s\n' "${peak_kib[@]}" | maximum)"
    rows+=("$(awk -v size="$size_mib" -v null="$null_median" -v curl="$curl_median" -v dl="$download_median" \
        -v ver="$verify_median" -v sum="$sum_median" -v peak="$peak_max" 'BEGIN {
        printf "| %d MiB | %.2f s (%.0f MiB/s), %s | %.2f s | %.2f s | %.2f | %.2f s | %.2f s | %.2f | %.1f MiB |",
            size, null, size / null, null < curl ? "ok" : "TOO SLOW", curl, dl, dl / curl, ver, sum, ver / sum,
            peak / 1024 }')")
done

echo
echo "Package download on $(nproc) processors, $runs runs per size (medians; peak RSS: the highest run)."
echo
echo "| package | server check: curl -o /dev/null | curl -o | download phase | download / curl | verify phase | sha256sum | verify / sha256sum | peak RSS (download + verify) |"
echo "|---|---|---|---|---|---|---|---|---|"
printf '%s\n' "${rows[@]}"
echo
echo "Server check: ok when curl -o /dev/null is faster than curl -o, so the server outruns a download to a file."
echo "Targets: download / curl at most 1.10; peak RSS at most 32 MiB at every size."
