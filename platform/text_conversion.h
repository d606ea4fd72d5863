#pragma once

#include <string>

namespace platform {

// UTF-16 texts of the layer's interface to and from the UTF-8 that POSIX calls and command lines
// take; plain code, the same on every system. Invalid sequences become U+FFFD.
std::string toUtf8(const std::u16string &text);
std::u16string fromUtf8(const std::string &text);

} // namespace platform
