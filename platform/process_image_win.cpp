/*
 * Asks the system for the path behind a process handle, opening a short-lived one when the caller
 * has only an id.
 */
#include "platform/process_image.h"

#include "platform/process_image_win.h"

#include <windows.h>

namespace platform {

namespace win {

std::optional<std::u16string> imagePathOfProcess(void *processHandle)
{
    wchar_t buffer[MAX_PATH] = {};
    // Goes in as the buffer's capacity and comes back as the path's length without the terminator,
    // which is the length the string is built with.
    DWORD size = MAX_PATH;
    if (!::QueryFullProcessImageNameW(static_cast<HANDLE>(processHandle), 0, buffer, &size))
        return std::nullopt;
    return std::u16string(reinterpret_cast<const char16_t *>(buffer), size);
}

} // namespace win

std::optional<std::u16string> processImagePath(long processId)
{
    if (processId <= 0)
        return std::nullopt;
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(processId));
    if (!process)
        return std::nullopt;
    std::optional<std::u16string> path = win::imagePathOfProcess(process);
    ::CloseHandle(process);
    return path;
}

} // namespace platform
