#!/usr/bin/env bash
# The checked builds, after the ordinary build and tests: the whole Linux test suite built with
# AddressSanitizer and UBSan, then every fuzz target for a bounded time (KELVANE_FUZZ_SECONDS,
# default 60), side by side. Any sanitizer report, from a test or from a program a test started,
# and any fuzz finding fails the run (the fuzz targets run either way); the reports and the
# findings' reproducers are in the log.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
sanitize="$here/build-sanitize"
fuzz="$here/build-fuzz"
seconds="${KELVANE_FUZZ_SECONDS:-60}"
targets=(manifest pe_version extract_path notifier_payload registry_value)

"$here/scripts/install-packages.sh" clang libclang-rt-14-dev

echo "=== test suite with AddressSanitizer and UBSan"
reports="$sanitize/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
# Clang, as for the fuzz targets: its UBSan also writes its reports where log_path says.
cmake -S "$here" -B "$sanitize" -DCMAKE_CXX_COMPILER=clang++ -DKELVANE_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$sanitize" -j "$(nproc)"
# Reports go to files, so that one from a program that a test started is not lost in its output.
# Two tests run in the ordinary build only: one takes every free file descriptor away from its
# process, and the sanitizers need some of their own there (UBSan probes memory through a pipe);
# the other measures the download's peak memory, which the sanitizers' shadow memory and
# quarantine multiply.
ordinary_build_only='^(FileChecks\.InstalledExecutableThatCannotBeOpened|PackageDownloadMemory\..*)$'
tests_status=0
ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1" \
LSAN_OPTIONS="suppressions=$here/tests/sanitizers/lsan.supp:print_suppressions=0" \
UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1:halt_on_error=1" \
    ctest --test-dir "$sanitize" --output-on-failure -j "$(nproc)" --repeat until-pass:2 -E "$ordinary_build_only" || tests_status=$?
found_reports=0
for report in "$reports"/*; do
    [ -f "$report" ] || continue
    found_reports=1
    echo "=== sanitizer report $(basename "$report")"
    cat "$report"
done
sanitized_tests_passed=1
if [ "$tests_status" -ne 0 ] || [ "$found_reports" -ne 0 ]; then
    sanitized_tests_passed=0
    echo "=== sanitizer run of the test suite failed"
else
    echo "=== sanitizer run of the test suite passed"
fi

echo "=== fuzz targets, $seconds s each"
cmake -S "$here" -B "$fuzz" -DCMAKE_CXX_COMPILER=clang++ -DKELVANE_FUZZ=ON -DKELVANE_BUILD_TESTS=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$fuzz" --target kelvane_fuzzers -j "$(nproc)"
logs="$fuzz/fuzz-logs"
mkdir -p "$logs"
declare -A pids
for target in "${targets[@]}"; do
    KELVANE_FUZZ_BUILD_DIR="$fuzz" "$here/scripts/fuzz.sh" --no-build "$target" "$seconds" > "$logs/$target.log" 2>&1 &
    pids[$target]=$!
done
failed=()
for target in "${targets[@]}"; do
    if wait "${pids[$target]}"; then
        echo "--- $target:"
        grep -E '^(Done [0-9]+ runs|stat::)' "$logs/$target.log" || true
    else
        failed+=("$target")
    fi
done
for target in "${failed[@]}"; do
    echo "=== fuzz target $target failed; its log:"
    cat "$logs/$target.log"
done
if [ ${#failed[@]} -gt 0 ]; then
    echo "=== fuzz targets with findings: ${failed[*]}"
else
    echo "=== every fuzz target ran $seconds s without a finding"
fi
[ "$sanitized_tests_passed" -eq 1 ] && [ ${#failed[@]} -eq 0 ]
