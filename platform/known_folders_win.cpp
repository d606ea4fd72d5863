/*
 * Maps each folder kind to a fixed path on drive C; a value outside the enumeration gives an empty
 * string.
 */
#include "platform/known_folders.h"

namespace platform {

std::u16string fallbackFolder(KnownFolder folder)
{
    switch (folder) {
    case KnownFolder::ProgramData:
        return u"C:/ProgramData";
    case KnownFolder::ProgramFiles:
        return u"C:/Program Files";
    case KnownFolder::SystemRoot:
        return u"C:/Windows";
    }
    return std::u16string();
}

} // namespace platform
