// Placeholder so that the Windows build links: every call fails until the Win32 backend lands.
#include "platform/version_resource.h"

namespace platform {

std::optional<FixedFileInfo> readFixedFileInfo(const std::u16string &) { return std::nullopt; }

} // namespace platform
