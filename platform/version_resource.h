#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// The version numbers of a Windows executable's VS_FIXEDFILEINFO. Each 32-bit half holds two
// 16-bit numbers, the higher one first (major.minor, build.revision).
struct FixedFileInfo {
    std::uint32_t fileVersionMS = 0;
    std::uint32_t fileVersionLS = 0;
    std::uint32_t productVersionMS = 0;
    std::uint32_t productVersionLS = 0;
};

// Reads the RT_VERSION resource of a PE file. Any other file, and any PE whose headers, resource
// tree or version block are damaged or point outside the file, has no version.
std::optional<FixedFileInfo> readFixedFileInfo(const std::u16string &path);

// The same for an image already in memory.
std::optional<FixedFileInfo> parseFixedFileInfo(const std::uint8_t *data, std::size_t size);

} // namespace platform
