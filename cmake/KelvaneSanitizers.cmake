# Checked builds.
#
# KELVANE_SANITIZE: every target with AddressSanitizer and UBSan; undefined behaviour ends the
# process like a memory error does, so a finding fails the test that reached it.
#
# KELVANE_FUZZ (Clang only): the same sanitizers plus libFuzzer's coverage on every target, and the
# fuzz targets of tests/fuzz.
option(KELVANE_SANITIZE "Build with AddressSanitizer and UBSan" OFF)
option(KELVANE_FUZZ "Build the libFuzzer targets (Clang) with AddressSanitizer and UBSan" OFF)

set(kelvane_sanitizers -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)

if(KELVANE_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        message(FATAL_ERROR "KELVANE_FUZZ needs Clang (libFuzzer), not ${CMAKE_CXX_COMPILER_ID}")
    endif()
    add_compile_options(${kelvane_sanitizers} -fsanitize=fuzzer-no-link)
    add_link_options(-fsanitize=address,undefined)
elseif(KELVANE_SANITIZE)
    add_compile_options(${kelvane_sanitizers})
    add_link_options(-fsanitize=address,undefined)
endif()
