// Placeholder so that the Windows build links: every call fails until the Win32 backend lands.
#include "platform/library_search.h"

namespace platform {

void restrictLibrarySearchPath() {}

} // namespace platform
