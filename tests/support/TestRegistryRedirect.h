#pragma once

// Windows keeps one registry per machine: a test gets a private one by redirecting this process's
// HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER (RegOverridePredefKey) to two keys of its own below
// HKEY_CURRENT_USER\Software\KelvaneTests. The environment variable names that folder key, so
// that the probes a test starts redirect themselves the same way. Elsewhere the registry stand-in
// takes its hives from the environment already, and the probes' call does nothing.

#include <string>

#ifdef _WIN32
#include "support/WindowsApi.h"

#include <cstdlib>
#endif

namespace testregistry {

constexpr const char *EnvironmentVariable = "KELVANE_TEST_REGISTRY_KEY";

#ifdef _WIN32

class Redirection
{
public:
    // Creates <folderKey>\machine and <folderKey>\user and redirects both roots there.
    explicit Redirection(const std::wstring &folderKey) : m_folderKey(folderKey)
    {
        m_folder = createKey(HKEY_CURRENT_USER, folderKey, REG_OPTION_NON_VOLATILE);
        m_redirected = m_folder && redirect(HKEY_LOCAL_MACHINE, L"machine", REG_OPTION_NON_VOLATILE)
            && redirect(HKEY_CURRENT_USER, L"user", REG_OPTION_NON_VOLATILE);
    }

    // Undoes the redirection and removes the folder key with everything written below it.
    ~Redirection()
    {
        ::RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
        ::RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
        if (m_folder) {
            ::RegCloseKey(m_folder);
            ::RegDeleteTreeW(HKEY_CURRENT_USER, m_folderKey.c_str());
        }
    }

    Redirection(const Redirection &) = delete;
    Redirection &operator=(const Redirection &) = delete;

    bool isRedirected() const { return m_redirected; }

    // Redirects the root anew, to an empty volatile key: no key made to last, as every key the
    // system creates, can be created below it.
    bool blockKeyCreation(HKEY root)
    {
        return redirect(root, root == HKEY_LOCAL_MACHINE ? L"machine-volatile" : L"user-volatile", REG_OPTION_VOLATILE);
    }

private:
    static HKEY createKey(HKEY parent, const std::wstring &subKey, DWORD options)
    {
        HKEY key = nullptr;
        if (::RegCreateKeyExW(parent, subKey.c_str(), 0, nullptr, options, KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr,
                              &key, nullptr)
            != ERROR_SUCCESS)
            return nullptr;
        return key;
    }

    // Below the folder key's own handle, which no redirection changes.
    bool redirect(HKEY root, const wchar_t *name, DWORD options)
    {
        HKEY key = createKey(m_folder, name, options);
        if (!key)
            return false;
        const bool redirected = ::RegOverridePredefKey(root, key) == ERROR_SUCCESS; // keeps its own copy
        ::RegCloseKey(key);
        return redirected;
    }

    std::wstring m_folderKey;
    HKEY m_folder = nullptr;
    bool m_redirected = false;
};

// For probes: follows the redirection of the test that started this process, if any, for the
// rest of the process's life.
inline bool redirectAsTheEnvironmentSays()
{
    const char *folderKey = std::getenv(EnvironmentVariable);
    if (!folderKey || !*folderKey)
        return true;
    static Redirection *redirection = nullptr;
    if (!redirection)
        redirection = new Redirection(std::wstring(folderKey, folderKey + std::char_traits<char>::length(folderKey)));
    return redirection->isRedirected();
}

#else

inline bool redirectAsTheEnvironmentSays() { return true; }

#endif

} // namespace testregistry
