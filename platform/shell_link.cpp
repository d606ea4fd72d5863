/*
 * Maps a Result to its enumerator's name as static text; with no default label a compiler can warn
 * about an unhandled enumerator, and other values give "Unknown".
 */
#include "platform/shell_link.h"

namespace platform::shell {

const char *resultName(Result result)
{
    switch (result) {
    case Result::Success: return "Success";
    case Result::AlreadyEntered: return "AlreadyEntered";
    case Result::ChangedMode: return "ChangedMode";
    case Result::NotInitialized: return "NotInitialized";
    case Result::NotFound: return "NotFound";
    case Result::AccessDenied: return "AccessDenied";
    case Result::Failed: return "Failed";
    }
    return "Unknown";
}

} // namespace platform::shell
