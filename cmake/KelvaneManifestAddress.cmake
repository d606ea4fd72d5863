# Deployment settings of Halcyra: the manifest address and the key it is scrambled with. The
# program holds the address only as scrambled hexadecimal text, generated at build time.
set(KELVANE_MANIFEST_URL "https://updates.orvessa.example/kelvane/manifest.json"
    CACHE STRING "Address of the update manifest built into Halcyra")
set(KELVANE_SCRAMBLE_KEY "Qv7#Lm2@Zr9!Tx4%Kp8"
    CACHE STRING "Key (19 printable ASCII characters) that scrambles the manifest address")
# The test copy of Halcyra runs as its own process and cannot learn an ephemeral port, so its
# loopback address carries this fixed one; tests that use it hold the CTest resource lock
# kelvane_test_manifest_port.
# The default differs between build folders, so that builds of several checkouts on one machine
# can run their tests at the same time.
string(MD5 kelvane_build_hash "${CMAKE_BINARY_DIR}")
string(SUBSTRING "${kelvane_build_hash}" 0 4 kelvane_build_hash)
math(EXPR kelvane_default_port "0x${kelvane_build_hash} % 16000 + 40000")
set(KELVANE_TEST_MANIFEST_PORT ${kelvane_default_port}
    CACHE STRING "Loopback port of the manifest address of Halcyra's test copy")
set(KELVANE_TEST_MANIFEST_URL "http://127.0.0.1:${KELVANE_TEST_MANIFEST_PORT}/manifest.json")

set(KELVANE_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})

function(kelvane_check_scramble_key key)
    string(LENGTH "${key}" length)
    if(NOT length EQUAL 19)
        message(FATAL_ERROR "KELVANE_SCRAMBLE_KEY must be 19 characters long, not ${length}")
    endif()
    string(HEX "${key}" key_hex)
    foreach(position RANGE 0 36 2)
        string(SUBSTRING "${key_hex}" ${position} 2 byte)
        math(EXPR value "0x${byte}")
        if(value LESS 32 OR value GREATER 126)
            message(FATAL_ERROR "KELVANE_SCRAMBLE_KEY must be printable ASCII")
        endif()
    endforeach()
endfunction()

# Writes ScrambleKey.h into include_dir: the key as a byte array, so that quotes or backslashes
# in it need no escaping.
function(kelvane_generate_scramble_key_header include_dir key)
    kelvane_check_scramble_key("${key}")
    string(HEX "${key}" key_hex)
    set(bytes "")
    foreach(position RANGE 0 36 2)
        string(SUBSTRING "${key_hex}" ${position} 2 byte)
        list(APPEND bytes "0x${byte}")
    endforeach()
    list(JOIN bytes ", " bytes)
    file(CONFIGURE OUTPUT "${include_dir}/ScrambleKey.h" CONTENT
"// Generated from KELVANE_SCRAMBLE_KEY; do not edit.
#pragma once

inline constexpr char kelvaneScrambleKey[19] = {${bytes}};
" @ONLY)
endfunction()

# Gives target its built-in manifest address (ManifestAddress::scrambledText), scrambled with key
# at build time. Call it in the directory that defines target. The key must be the one the
# service library was built with.
function(kelvane_scrambled_address target url key)
    kelvane_check_scramble_key("${key}")
    string(HEX "${url}" address_hex)
    string(HEX "${key}" key_hex)
    set(dir "${CMAKE_CURRENT_BINARY_DIR}/${target}_manifest_address")
    file(CONFIGURE OUTPUT "${dir}/input.cmake" CONTENT
        "set(ADDRESS_HEX ${address_hex})\nset(KEY_HEX ${key_hex})\n" @ONLY)
    add_custom_command(
        OUTPUT "${dir}/ManifestAddressText.cpp"
        COMMAND ${CMAKE_COMMAND} -DINPUT=${dir}/input.cmake -DOUTPUT=${dir}/ManifestAddressText.cpp
                -P ${KELVANE_CMAKE_DIR}/GenerateManifestAddress.cmake
        DEPENDS "${dir}/input.cmake" ${KELVANE_CMAKE_DIR}/GenerateManifestAddress.cmake
                ${KELVANE_CMAKE_DIR}/KelvaneScramble.cmake
        COMMENT "Scrambling the manifest address of ${target}"
        VERBATIM)
    target_sources(${target} PRIVATE "${dir}/ManifestAddressText.cpp")
    set_target_properties(${target} PROPERTIES
        KELVANE_MANIFEST_ADDRESS_HEX "${address_hex}"
        KELVANE_SCRAMBLE_KEY_HEX "${key_hex}")
endfunction()

# Adds a test that fails when the built target holds its manifest address in plain text.
function(kelvane_add_plain_address_check target)
    get_target_property(address_hex ${target} KELVANE_MANIFEST_ADDRESS_HEX)
    get_target_property(key_hex ${target} KELVANE_SCRAMBLE_KEY_HEX)
    if(NOT address_hex)
        message(FATAL_ERROR "${target} has no address from kelvane_scrambled_address()")
    endif()
    add_test(NAME ${target}.HoldsNoPlainManifestAddress
        COMMAND ${CMAKE_COMMAND} -DFILE=$<TARGET_FILE:${target}>
                -DADDRESS_HEX=${address_hex} -DKEY_HEX=${key_hex}
                -P ${KELVANE_CMAKE_DIR}/CheckNoPlainAddress.cmake)
endfunction()
