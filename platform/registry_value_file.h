#pragma once

// Internal to the platform layer: the integrity check of a value file of the file-backed hives.
// A value file is "KRV1", the type, the name's length in UTF-16 units and the data's length in
// bytes (32-bit little-endian each), the name (UTF-16LE, no NUL), the data, and this checksum of
// everything before it (64-bit little-endian). Tools that damage a value file on purpose reseal it
// with the same checksum, so that the reader's later checks are reached.

#include <cstddef>
#include <cstdint>

namespace platform::registry::detail {

constexpr std::size_t ValueFileChecksumSize = 8;

std::uint64_t valueFileChecksum(const std::uint8_t *data, std::size_t size);

} // namespace platform::registry::detail
