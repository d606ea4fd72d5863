#pragma once

#include <string>

namespace platform {

// Gives a file or folder the owner and group of another one, so that what replaces an entry
// belongs to whoever owned it. A symbolic link itself is changed, never its target. Windows
// files inherit the rights of their folder instead: there the call does nothing and succeeds.
bool takeOwnerAndGroupOf(const std::u16string &reference, const std::u16string &path);

} // namespace platform
