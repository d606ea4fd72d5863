#pragma once

// Windows keeps one registry per machine: a test gets a private one by redirecting this process's
// HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER (RegOverridePredefKey) to two keys of its own below
// HKEY_CURRENT_USER\Software\KelvaneTests. The environment variable names that folder key, so
// that the probes a test starts redirect themselves the same way. Elsewhere the registry stand-in
// takes its hives from the environment already, and these calls do nothing.

#include <string>

#ifdef _WIN32
#include "support/WindowsApi.h"

#include <cstdlib>
#endif

namespace testregistry {

constexpr const char *kVariable = "KELVANE_TEST_REGISTRY_KEY";

#ifdef _WIN32

inline HKEY createUnderRealUser(const std::wstring &subKey)
{
    HKEY key = nullptr;
    if (::RegCreateKeyExW(HKEY_CURRENT_USER, subKey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                          KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &key, nullptr)
        != ERROR_SUCCESS)
        return nullptr;
    return key;
}

// Redirects both roots to <folderKey>\machine and <folderKey>\user, creating them.
inline bool redirect(const std::wstring &folderKey)
{
    HKEY machine = createUnderRealUser(folderKey + L"\\machine");
    HKEY user = createUnderRealUser(folderKey + L"\\user");
    const bool redirected = machine && user && ::RegOverridePredefKey(HKEY_LOCAL_MACHINE, machine) == ERROR_SUCCESS
        && ::RegOverridePredefKey(HKEY_CURRENT_USER, user) == ERROR_SUCCESS;
    // The overrides hold their own copies of the handles.
    if (machine)
        ::RegCloseKey(machine);
    if (user)
        ::RegCloseKey(user);
    return redirected;
}

// Undoes the redirection and removes the folder key with everything written below it.
inline void restore(const std::wstring &folderKey)
{
    ::RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
    ::RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
    if (!folderKey.empty())
        ::RegDeleteTreeW(HKEY_CURRENT_USER, folderKey.c_str());
}

// For probes: follows the redirection of the test that started this process, if any.
inline bool redirectAsTheEnvironmentSays()
{
    const char *folderKey = std::getenv(kVariable);
    if (!folderKey || !*folderKey)
        return true;
    return redirect(std::wstring(folderKey, folderKey + std::char_traits<char>::length(folderKey)));
}

#else

inline bool redirectAsTheEnvironmentSays() { return true; }

#endif

} // namespace testregistry
