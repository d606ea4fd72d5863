#pragma once

#include "support/OtherAccount.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QString>
#include <QStringList>

#ifndef _WIN32
#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>
#else
using uid_t = unsigned int;
using gid_t = unsigned int;
#endif

// An unprivileged local account that lives as long as the object: created with useradd (no home,
// no login shell) and removed with userdel; declare it before the processes that run as it, so
// that they end first. Only root can make one; isValid() tells whether it
// exists, and skipReason() why not.
class ThrowawayUser
{
public:
    ThrowawayUser()
    {
        if (!canRunAsAnotherAccount(&m_skipReason))
            return;
#ifndef _WIN32
        m_name = QStringLiteral("kvt%1").arg(QRandomGenerator::global()->bounded(1u << 30), 0, 36);
        QProcess useradd;
        useradd.start(QStringLiteral("useradd"), {QStringLiteral("--no-create-home"), QStringLiteral("--shell"),
                                                  QStringLiteral("/usr/sbin/nologin"), QStringLiteral("--user-group"), m_name});
        if (!useradd.waitForFinished(30000) || useradd.exitStatus() != QProcess::NormalExit || useradd.exitCode() != 0) {
            m_skipReason = QStringLiteral("useradd failed: ") + QString::fromLocal8Bit(useradd.readAllStandardError());
            m_name.clear();
            return;
        }
        if (const passwd *entry = ::getpwnam(m_name.toLocal8Bit().constData())) {
            m_uid = entry->pw_uid;
            m_gid = entry->pw_gid;
        }
#endif
    }

    ~ThrowawayUser()
    {
        if (m_name.isEmpty())
            return;
        // The test ends the account's processes first: userdel refuses an account still in use.
        QProcess::execute(QStringLiteral("userdel"), {m_name});
    }

    ThrowawayUser(const ThrowawayUser &) = delete;
    ThrowawayUser &operator=(const ThrowawayUser &) = delete;

    bool isValid() const { return !m_name.isEmpty() && m_uid != 0; }
    QString skipReason() const { return m_skipReason; }
    QString name() const { return m_name; }
    uid_t uid() const { return m_uid; }

    // setpriv and its arguments that run program as this account, with no supplementary groups.
    QStringList commandFor(const QString &program, const QStringList &arguments = {}) const
    {
        return QStringList{QStringLiteral("--reuid=%1").arg(m_uid), QStringLiteral("--regid=%1").arg(m_gid),
                           QStringLiteral("--clear-groups"), program}
            + arguments;
    }

    // Starts program as this account; the caller waits for it.
    void start(QProcess &process, const QString &program, const QStringList &arguments = {}) const
    {
        process.start(QStringLiteral("setpriv"), commandFor(program, arguments));
    }

    // A folder of the account's own.
    bool makeOwnFolder(const QString &path) const
    {
#ifndef _WIN32
        return QDir().mkpath(path) && ::chown(QFile::encodeName(path).constData(), m_uid, m_gid) == 0;
#else
        Q_UNUSED(path);
        return false;
#endif
    }

    // Lets others walk into every folder from path up to and including top (a QTemporaryDir is
    // private to its owner), so that the account finds the files of a test world.
    static void openPathToOthers(const QString &path, const QString &top)
    {
        const QString stop = QFileInfo(top).absoluteFilePath();
        for (QString folder = QFileInfo(path).absoluteFilePath(); folder.startsWith(stop); folder = QFileInfo(folder).path()) {
            QFile::setPermissions(folder, QFile::permissions(folder) | QFile::ReadOther | QFile::ExeOther);
            if (folder == stop)
                break;
        }
    }

private:
    QString m_name;
    QString m_skipReason;
    uid_t m_uid = 0;
    gid_t m_gid = 0;
};
