/*
 * Wraps three Win32 session and process queries and converts their DWORD results to plain integer
 * types.
 */
#include "platform/session.h"

#include <windows.h>

namespace platform::session {

std::uint32_t activeConsoleSessionId()
{
    return static_cast<std::uint32_t>(::WTSGetActiveConsoleSessionId());
}

bool processIdToSessionId(long processId, std::uint32_t *sessionId)
{
    // Tested before the cast to DWORD, which would turn -1 into 4294967295; *sessionId is left
    // untouched.
    if (processId <= 0)
        return false;
    DWORD session = 0;
    if (!::ProcessIdToSessionId(static_cast<DWORD>(processId), &session))
        return false;
    *sessionId = static_cast<std::uint32_t>(session);
    return true;
}

long currentProcessId()
{
    return static_cast<long>(::GetCurrentProcessId());
}

} // namespace platform::session
