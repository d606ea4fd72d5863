#pragma once

#include <string>

namespace platform {

// Writes a file's data from the system's caches to its disk, so that it survives a power cut
// that comes after the call. False when the file cannot be opened or flushed.
bool flushFileToDisk(const std::u16string &path);

} // namespace platform
