#pragma once

// Internal to the Win32 backends: the image path behind an open process handle, kept free of
// <windows.h>.

#include <optional>
#include <string>

namespace platform::win {

// QueryFullProcessImageNameW in its Win32 form into 260 units; the handle needs
// PROCESS_QUERY_LIMITED_INFORMATION.
std::optional<std::u16string> imagePathOfProcess(void *processHandle);

} // namespace platform::win
