#pragma once

#include <string>

namespace platform {

// Folders that the programs take from the environment; these are the values used when the
// environment does not name them.
enum class KnownFolder {
    ProgramData,
    ProgramFiles,
    SystemRoot,
};

std::u16string fallbackFolder(KnownFolder folder);

} // namespace platform
