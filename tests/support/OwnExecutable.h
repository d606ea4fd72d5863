#pragma once

#include <QString>

#ifdef _WIN32
#include "support/WindowsApi.h"
#else
#include <climits>
#include <cstdlib>
#endif

// The path of this test process's executable as the system records it, found without the code
// under test: the module path on Windows, the resolved /proc/self/exe elsewhere.
inline QString ownExecutablePath()
{
#ifdef _WIN32
    wchar_t buffer[32768];
    const DWORD length = ::GetModuleFileNameW(nullptr, buffer, 32768);
    return length > 0 && length < 32768 ? QString::fromWCharArray(buffer, static_cast<int>(length)) : QString();
#else
    char buffer[PATH_MAX];
    return ::realpath("/proc/self/exe", buffer) ? QString::fromLocal8Bit(buffer) : QString();
#endif
}
