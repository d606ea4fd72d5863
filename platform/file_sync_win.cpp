/*
 * Opens an existing file just long enough to flush it; a failed open or flush gives false.
 */
#include "platform/file_sync.h"

#include <windows.h>

namespace platform {

bool flushFileToDisk(const std::u16string &path)
{
    // FlushFileBuffers needs write access to the file.
    const HANDLE file = ::CreateFileW(reinterpret_cast<const wchar_t *>(path.c_str()), GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    // The result is kept until the handle is closed, so a failed flush does not leak it.
    const bool flushed = ::FlushFileBuffers(file) != FALSE;
    ::CloseHandle(file);
    return flushed;
}

} // namespace platform
