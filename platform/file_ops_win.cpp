// Placeholder so that the Windows build links: every call fails until the Win32 backend lands.
#include "platform/file_ops.h"

namespace platform {

bool moveReplaceExisting(const std::u16string &, const std::u16string &) { return false; }
bool clearFileAttributes(const std::u16string &) { return false; }

} // namespace platform
