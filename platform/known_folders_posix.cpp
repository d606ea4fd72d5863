/*
 * Maps each folder kind to a fixed Linux path; a value outside the enumeration gives an empty
 * string.
 */
#include "platform/known_folders.h"

namespace platform {

std::u16string fallbackFolder(KnownFolder folder)
{
    switch (folder) {
    case KnownFolder::ProgramData:
        return u"/var/lib";
    case KnownFolder::ProgramFiles:
        return u"/opt";
    case KnownFolder::SystemRoot:
        return u"/usr";
    }
    return std::u16string();
}

} // namespace platform
