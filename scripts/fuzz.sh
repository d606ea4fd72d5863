#!/usr/bin/env bash
# Runs one fuzz target of tests/fuzz from its seed corpus with CI's limits (a crash, a sanitizer
# report, 5 s for one input or 512 MB of memory is a finding). New inputs collect in
# build-fuzz/fuzz-corpus/<target>, findings in build-fuzz/fuzz-findings; a finding's reproducer is
# printed in Base64 at the end of the log.
#
#   scripts/fuzz.sh [--no-build] <target> [seconds] [libFuzzer options...]   (default 600 s)
#   scripts/fuzz.sh [--no-build] <target> <reproducer file>                  (runs that one input)
#
# Targets: manifest, pe_version, extract_path, notifier_payload, registry_value.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KELVANE_FUZZ_BUILD_DIR:-$here/build-fuzz}"
seeds="$here/tests/fuzz"

build_first=1
if [ "${1:-}" = "--no-build" ]; then
    build_first=0
    shift
fi
target="${1:?usage: scripts/fuzz.sh [--no-build] <target> [seconds | reproducer] [libFuzzer options...]}"
shift
[ -d "$seeds/corpus/$target" ] || { echo "no fuzz target '$target' (no $seeds/corpus/$target)" >&2; exit 2; }

if [ "$build_first" = 1 ]; then
    "$here/scripts/install-packages.sh" clang libclang-rt-14-dev
    cmake -S "$here" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DKELVANE_FUZZ=ON -DKELVANE_BUILD_TESTS=OFF \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
    cmake --build "$build" --target "${target}_fuzzer" -j "$(nproc)"
fi
fuzzer="$build/tests/fuzz/${target}_fuzzer"

# Inputs longer than the default 4096 bytes reach limits of their own formats.
case "$target" in
    manifest) max_len=40000 ;;        # past the validator's 32768-byte limit
    extract_path) max_len=70000 ;;    # past a ZIP entry name's 65535 bytes
    notifier_payload) max_len=16384 ;;
    *) max_len=4096 ;;
esac

# A smaller quarantine than the 256 MB default leaves room under the 512 MB limit for the target.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:quarantine_size_mb=64}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
work="$build/fuzz-work/$target"
findings="$build/fuzz-findings"
mkdir -p "$work" "$findings"
# The targets write their inputs to files; in memory that costs a fraction of a disk's time.
scratch_root="$work"
[ -d /dev/shm ] && [ -w /dev/shm ] && scratch_root=/dev/shm
scratch="$(mktemp -d "$scratch_root/kelvane-fuzz-$target.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
export TMPDIR="$scratch"
dictionary=()
[ -f "$seeds/$target.dict" ] && dictionary=("-dict=$seeds/$target.dict")

if [ -f "${1:-}" ]; then
    "$fuzzer" -timeout=5 -rss_limit_mb=512 "$1"
    exit
fi

seconds="${1:-600}"
[ $# -gt 0 ] && shift
corpus="$build/fuzz-corpus/$target"
mkdir -p "$corpus"
rm -f "$findings/$target-"*

status=0
(cd "$work" && "$fuzzer" -max_total_time="$seconds" -timeout=5 -rss_limit_mb=512 -max_len="$max_len" \
    -print_final_stats=1 -artifact_prefix="$findings/$target-" "${dictionary[@]}" "$@" \
    "$corpus" "$seeds/corpus/$target") || status=$?

if [ "$status" -ne 0 ]; then
    for finding in "$findings/$target-"*; do
        [ -f "$finding" ] || continue
        echo "=== reproducer $(basename "$finding") ($(stat -c %s "$finding") bytes), Base64:"
        base64 "$finding"
        echo "=== replay: decode it (base64 -d) into a file and run scripts/fuzz.sh $target <file>"
    done
    echo "fuzz target $target failed (exit code $status)" >&2
fi
exit "$status"
