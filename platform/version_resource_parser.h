#pragma once

// Internal to the platform layer: the PE parser behind readFixedFileInfo, over any random-access
// source of bytes, so that a backend reads only the parts of a file it needs.

#include "platform/version_resource.h"

namespace platform::detail {

class ByteSource
{
public:
    virtual ~ByteSource() = default;
    virtual std::uint64_t size() const = 0;
    // Fills out with length bytes from offset; false when any of them lies outside the source.
    virtual bool readAt(std::uint64_t offset, void *out, std::size_t length) const = 0;
};

std::optional<FixedFileInfo> parseFixedFileInfo(const ByteSource &source);

} // namespace platform::detail
