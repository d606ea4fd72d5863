#include "platform/library_search.h"

#include <cstdlib>

namespace platform {

// The loader of this process has already read its environment; what is left is to keep children
// from loading libraries out of folders that the caller's environment names.
void restrictLibrarySearchPath()
{
    ::unsetenv("LD_PRELOAD");
    ::unsetenv("LD_LIBRARY_PATH");
}

} // namespace platform
