// Placeholder so that the Windows build links: every call fails until the Win32 backend lands.
#include "platform/process_image.h"

namespace platform {

std::optional<std::u16string> processImagePath(long) { return std::nullopt; }

} // namespace platform
