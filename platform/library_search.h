#pragma once

namespace platform {

// Restricts where libraries are loaded from, for this process and every child that it starts, to
// the system folders and the program's own folder; the current folder is never searched. Call it
// first in main, before any other thread runs.
void restrictLibrarySearchPath();

} // namespace platform
