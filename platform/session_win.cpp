// Placeholder so that the Windows build links: every call fails until the Win32 backend lands.
#include "platform/session.h"

namespace platform::session {

std::uint32_t activeConsoleSessionId() { return NoSession; }
bool processIdToSessionId(long, std::uint32_t *) { return false; }
long currentProcessId() { return 0; }

} // namespace platform::session
