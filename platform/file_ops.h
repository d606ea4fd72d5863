#pragma once

#include <string>

namespace platform {

// Moves a file or a folder within one volume. An existing target file is replaced; an existing
// target folder, or any target when the source is a folder, makes the move fail.
bool moveReplaceExisting(const std::u16string &source, const std::u16string &target);

// Clears the attributes that keep a file from being replaced or deleted (read-only). A symbolic
// link is left alone, so nothing outside the tree that holds it changes.
bool clearFileAttributes(const std::u16string &path);

} // namespace platform
