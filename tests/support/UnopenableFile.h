#pragma once

#include <QString>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#include <unistd.h>
#endif

// While it lives, a file that exists and whose size reads, but that cannot be opened, even by
// root: on Linux the process is held at the descriptors it has open (the next open fails with
// EMFILE), on Windows the file is held open with no sharing.
class UnopenableFile
{
public:
    explicit UnopenableFile(const QString &path)
    {
#ifdef _WIN32
        m_handle = ::CreateFileW(reinterpret_cast<const wchar_t *>(path.utf16()), GENERIC_READ, 0, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        m_held = m_handle != INVALID_HANDLE_VALUE;
#else
        Q_UNUSED(path);
        const int lowestFree = ::dup(0);
        ::close(lowestFree);
        ::getrlimit(RLIMIT_NOFILE, &m_saved);
        rlimit held = m_saved;
        held.rlim_cur = static_cast<rlim_t>(lowestFree);
        m_held = lowestFree >= 0 && ::setrlimit(RLIMIT_NOFILE, &held) == 0;
#endif
    }
    ~UnopenableFile()
    {
#ifdef _WIN32
        if (m_held)
            ::CloseHandle(m_handle);
#else
        ::setrlimit(RLIMIT_NOFILE, &m_saved);
#endif
    }
    UnopenableFile(const UnopenableFile &) = delete;
    UnopenableFile &operator=(const UnopenableFile &) = delete;

    bool isHeld() const { return m_held; }

private:
#ifdef _WIN32
    HANDLE m_handle = INVALID_HANDLE_VALUE;
#else
    rlimit m_saved {};
#endif
    bool m_held = false;
};
