#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QString>

#ifndef _WIN32
#include <unistd.h>
#endif

// A logind runtime folder of a test's own (PLATFORM_LOGIND_RUNTIME_DIR): seat0 names the console
// session, and sessions/<id> the user that logind records for a session, the test's own account
// unless the test says otherwise.
class FakeConsoleSession
{
public:
    explicit FakeConsoleSession(const QString &runtimeFolder) : m_folder(runtimeFolder)
    {
        m_valid = QDir().mkpath(m_folder + QStringLiteral("/seats")) && QDir().mkpath(m_folder + QStringLiteral("/sessions"));
    }

    bool isValid() const { return m_valid; }
    QString runtimeFolder() const { return m_folder; }

    // seat0's active session (empty: none); a numeric one is recorded for the test's own account.
    bool setConsole(const QByteArray &active)
    {
        bool numeric = false;
        const quint32 session = active.toUInt(&numeric);
        return writeFile(m_folder + QStringLiteral("/seats/seat0"),
                         "IS_SEAT0=1\n" + (active.isEmpty() ? QByteArray() : "ACTIVE=" + active + "\n"))
            && (!numeric || recordSession(session, ownUserId()));
    }

    bool recordSession(quint32 session, unsigned int userId)
    {
        return writeFile(m_folder + QStringLiteral("/sessions/%1").arg(session),
                         "UID=" + QByteArray::number(userId) + "\nUSER=test\nACTIVE=1\nSTATE=active\n");
    }

    static unsigned int ownUserId()
    {
#ifdef _WIN32
        return 0;
#else
        return ::getuid();
#endif
    }

    // The console session and a process that belongs to it.
    void addTo(QProcessEnvironment &environment, quint32 session) const
    {
        environment.insert(QStringLiteral("PLATFORM_LOGIND_RUNTIME_DIR"), m_folder);
        environment.insert(QStringLiteral("XDG_SESSION_ID"), QString::number(session));
    }

private:
    static bool writeFile(const QString &path, const QByteArray &bytes)
    {
        QFile file(path);
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
    }

    QString m_folder;
    bool m_valid = false;
};
