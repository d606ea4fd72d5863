#pragma once

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

#ifdef _WIN32
#include "support/WindowsApi.h"
#endif

// The file attributes that keep a file from being replaced or deleted, read and set without the
// code under test. Read-only is the owner's missing write permission on Linux; hidden and system
// exist on Windows only.
namespace fileflags {

enum Flag : unsigned {
    ReadOnly = 1,
    Hidden = 2,
    System = 4,
};

// The flags this system has.
inline unsigned supported()
{
#ifdef _WIN32
    return ReadOnly | Hidden | System;
#else
    return ReadOnly;
#endif
}

#ifdef _WIN32
inline unsigned of(const QString &path)
{
    const DWORD attributes = ::GetFileAttributesW(reinterpret_cast<const wchar_t *>(path.utf16()));
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return 0;
    return ((attributes & FILE_ATTRIBUTE_READONLY) ? ReadOnly : 0u) | ((attributes & FILE_ATTRIBUTE_HIDDEN) ? Hidden : 0u)
        | ((attributes & FILE_ATTRIBUTE_SYSTEM) ? System : 0u);
}

inline bool set(const QString &path, unsigned flags)
{
    const DWORD attributes = ((flags & ReadOnly) ? FILE_ATTRIBUTE_READONLY : 0u) | ((flags & Hidden) ? FILE_ATTRIBUTE_HIDDEN : 0u)
        | ((flags & System) ? FILE_ATTRIBUTE_SYSTEM : 0u);
    return ::SetFileAttributesW(reinterpret_cast<const wchar_t *>(path.utf16()), attributes ? attributes : FILE_ATTRIBUTE_NORMAL) != 0;
}

// A symbolic link as Windows makes it (QFile::link makes a shortcut there); a folder's link is
// made as one.
inline bool makeSymbolicLink(const QString &target, const QString &link)
{
    const DWORD kind = QFileInfo(target).isDir() ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0;
    const QString nativeLink = QDir::toNativeSeparators(link);
    const QString nativeTarget = QDir::toNativeSeparators(target);
    return ::CreateSymbolicLinkW(reinterpret_cast<const wchar_t *>(nativeLink.utf16()),
                                 reinterpret_cast<const wchar_t *>(nativeTarget.utf16()), kind | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)
        != 0;
}
#else
inline unsigned of(const QString &path)
{
    return (QFile::permissions(path) & QFile::WriteOwner) ? 0u : unsigned(ReadOnly);
}

inline bool set(const QString &path, unsigned flags)
{
    if (flags & ~supported())
        return false;
    const QFile::Permissions permissions = QFile::permissions(path);
    return QFile::setPermissions(path, (flags & ReadOnly) ? permissions & ~QFile::Permissions(QFile::WriteOwner | QFile::WriteUser)
                                                          : permissions | QFile::WriteOwner);
}

inline bool makeSymbolicLink(const QString &target, const QString &link)
{
    return QFile::link(target, link);
}
#endif

} // namespace fileflags
