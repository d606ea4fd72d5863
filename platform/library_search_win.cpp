#include "platform/library_search.h"

#include <windows.h>

namespace platform {

// Failures are ignored: an older loader without these calls searches as it always did.
void restrictLibrarySearchPath()
{
    ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_APPLICATION_DIR);
    ::SetDllDirectoryW(L"");
}

} // namespace platform
