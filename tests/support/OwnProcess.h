#pragma once

#include <QByteArray>
#include <QDir>
#include <QProcess>
#include <QString>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

// What a test needs to know about its own process and platform, without the code under test.

inline long ownProcessId()
{
#ifdef _WIN32
    return static_cast<long>(::GetCurrentProcessId());
#else
    return static_cast<long>(::getpid());
#endif
}

// Wine's ntdll exports its version; Windows' does not.
inline bool runsUnderWine()
{
#ifdef _WIN32
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

// Two spellings of one file: on Windows letter case and separators do not tell files apart.
inline bool sameFilePath(const QString &actual, const QString &expected)
{
    const QString left = QDir::cleanPath(QDir::fromNativeSeparators(actual));
    const QString right = QDir::cleanPath(QDir::fromNativeSeparators(expected));
#ifdef _WIN32
    return left.compare(right, Qt::CaseInsensitive) == 0;
#else
    return left == right;
#endif
}

// A child that runs its own program and answers a line on standard input with output, so that the
// test knows it is up; it ends when its input closes.
inline void startEchoChild(QProcess &child)
{
#ifdef _WIN32
    child.start(QStringLiteral("cmd.exe"), {QStringLiteral("/q"), QStringLiteral("/d")});
#else
    child.start(QStringLiteral("cat"));
#endif
}

inline QByteArray echoChildLine()
{
#ifdef _WIN32
    return QByteArrayLiteral("echo up\r\n");
#else
    return QByteArrayLiteral("up\n");
#endif
}
