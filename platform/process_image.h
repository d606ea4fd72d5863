#pragma once

#include <optional>
#include <string>

namespace platform {

// Full path of the executable that the process runs, as the operating system records it, or
// nothing when the process is gone or may not be inspected.
std::optional<std::u16string> processImagePath(long processId);

} // namespace platform
