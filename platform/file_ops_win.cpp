#include "platform/file_ops.h"

#include "platform/win_text.h"

#include <windows.h>

namespace platform {

bool moveReplaceExisting(const std::u16string &source, const std::u16string &target)
{
    if (win::holdsNul(source) || win::holdsNul(target))
        return false;
    const DWORD sourceAttributes = ::GetFileAttributesW(win::wide(source));
    if (sourceAttributes == INVALID_FILE_ATTRIBUTES)
        return false;
    // Windows refuses to let a folder replace anything; some file systems (wine's among them)
    // would let it replace a file.
    if ((sourceAttributes & FILE_ATTRIBUTE_DIRECTORY) && ::GetFileAttributesW(win::wide(target)) != INVALID_FILE_ATTRIBUTES)
        return false;
    // No MOVEFILE_COPY_ALLOWED: a move never turns into a copy across volumes.
    return ::MoveFileExW(win::wide(source), win::wide(target), MOVEFILE_REPLACE_EXISTING) != 0;
}

bool clearFileAttributes(const std::u16string &path)
{
    if (win::holdsNul(path))
        return false;
    const DWORD attributes = ::GetFileAttributesW(win::wide(path));
    // A link (or junction) is left alone, and with it whatever it points to.
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return false;
    return ::SetFileAttributesW(win::wide(path), FILE_ATTRIBUTE_NORMAL) != 0;
}

} // namespace platform
