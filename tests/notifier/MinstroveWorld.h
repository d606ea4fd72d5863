#pragma once

#include "support/FakeConsoleSession.h"
#include "support/TestApplication.h"
#include "support/UpdateLogFile.h"
#include "support/WaitUntil.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>

#include <unistd.h>

#include <memory>
#include <vector>

// The built Minstrove in a temporary world: ProgramData, registry hives, a user data folder for its
// lock, a session of its own with a logind folder, a pipe namespace of its own, and a SystemRoot
// whose bin/notify-send records every call's arguments. Minstrove and the Halcyra stand-in are
// copies in the default binaries folder, where each expects the other.
class MinstroveWorld
{
public:
    static constexpr quint32 kSession = 7;

    MinstroveWorld()
    {
        m_environment = QProcessEnvironment::systemEnvironment();
        m_environment.insert(QStringLiteral("ProgramData"), path(QStringLiteral("ProgramData")));
        m_environment.insert(QStringLiteral("CommonProgramFiles"), path(QStringLiteral("Common")));
        m_environment.insert(QStringLiteral("SystemRoot"), path(QStringLiteral("System")));
        m_environment.insert(QStringLiteral("XDG_DATA_HOME"), path(QStringLiteral("UserData")));
        m_environment.insert(QStringLiteral("PLATFORM_REGISTRY_MACHINE"), path(QStringLiteral("hives/machine")));
        m_environment.insert(QStringLiteral("PLATFORM_REGISTRY_USER"), path(QStringLiteral("hives/user")));
        m_environment.insert(QStringLiteral("PLATFORM_PIPE_NAMESPACE"), QStringLiteral("minstrove-test-%1").arg(::getpid()));
        m_console.addTo(m_environment, kSession);

        QDir root(m_root.path());
        root.mkpath(QStringLiteral("System/bin"));
        // Each call lands whole in the record: its arguments NUL-terminated, then a line feed.
        writeFile(notifySendPath(), "#!/bin/sh\n"
                                    "t=$(mktemp)\n"
                                    "printf '%s\\0' \"$@\" > \"$t\"\n"
                                    "printf '\\n' >> \"$t\"\n"
                                    "cat \"$t\" >> \"$(dirname \"$0\")/notify-send.record\"\n"
                                    "rm -f \"$t\"\n");
        QFile::setPermissions(notifySendPath(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther
                                                    | QFile::ExeOther);
        root.mkpath(binariesFolder());
        m_valid = m_root.isValid() && m_console.isValid() && m_console.setConsole(QByteArray::number(kSession))
            && QFile::copy(QStringLiteral(MINSTROVE_PATH), minstrovePath())
            && installClient(binariesFolder());
    }

    ~MinstroveWorld()
    {
        for (const auto &process : m_started) {
            process->kill();
            process->waitForFinished();
        }
    }

    bool isValid() const { return m_valid; }
    QString path(const QString &relative) const { return m_root.filePath(relative); }
    QString binariesFolder() const { return path(QStringLiteral("Common/Orvessa/Kelvane/UpdaterQuistor")); }
    QString minstrovePath() const { return QDir(binariesFolder()).filePath(QStringLiteral("Minstrove")); }
    QString pipeName() const { return QStringLiteral("\\\\.\\pipe\\Kelvane.Minstrove.%1").arg(kSession); }
    QString lockFilePath() const { return path(QStringLiteral("UserData/Minstrove/Kelvane/Minstrove.lock")); }
    QProcessEnvironment &environment() { return m_environment; }
    UpdateLogFile log() const { return UpdateLogFile(path(QStringLiteral("ProgramData"))); }

    // A copy of the Halcyra stand-in as <folder>/Halcyra.
    bool installClient(const QString &folder) const
    {
        QDir().mkpath(folder);
        const QString target = QDir(folder).filePath(QStringLiteral("Halcyra"));
        return QFile::exists(target) || QFile::copy(QStringLiteral(NOTIFIER_SEND_PROBE_PATH), target);
    }

    QProcess *start(const QString &program, const QStringList &arguments = {})
    {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(m_environment);
        process->start(program, arguments);
        process->waitForStarted();
        m_started.push_back(std::move(process));
        return m_started.back().get();
    }

    QProcess *startMinstrove() { return start(minstrovePath()); }

    // Runs the Halcyra stand-in in the folder given (the expected one by default) to its end and
    // returns what it printed. A client that comes while Minstrove is between two pipe instances
    // finds no pipe, so that outcome is tried again a few times.
    QString runClient(const QStringList &arguments, const QString &folder = QString())
    {
        QString output;
        for (int attempt = 0; attempt < 20; ++attempt) {
            QProcess client;
            client.setProcessEnvironment(m_environment);
            client.start(QDir(folder.isEmpty() ? binariesFolder() : folder).filePath(QStringLiteral("Halcyra")), arguments);
            client.waitForFinished(20000);
            output = QString::fromUtf8(client.readAllStandardOutput()).trimmed();
            if (!output.endsWith(QLatin1String("no pipe")) && !output.endsWith(QLatin1String("pipe is not available.")))
                break;
            QThread::msleep(50);
        }
        return output;
    }

    QString send(const QString &type, const QString &title, const QString &message)
    {
        return runClient({QStringLiteral("send"), type, title, message});
    }

    // Writes raw messages on one connection; each is the hex of its bytes.
    QString sendRaw(const QList<QByteArray> &messages, const QString &folder = QString())
    {
        QStringList arguments = {QStringLiteral("raw"), QString::number(kSession)};
        for (const QByteArray &message : messages)
            arguments.append(QString::fromLatin1(message.toHex()));
        return runClient(arguments, folder);
    }

    // The arguments of every notify-send call so far, in order.
    QList<QStringList> toastCalls() const
    {
        QFile record(path(QStringLiteral("System/bin/notify-send.record")));
        if (!record.open(QIODevice::ReadOnly))
            return {};
        QList<QStringList> calls;
        const QByteArray bytes = record.readAll();
        const QByteArray end("\0\n", 2);
        for (qsizetype start = 0, stop = bytes.indexOf(end); stop >= 0; start = stop + 2, stop = bytes.indexOf(end, start)) {
            QStringList arguments;
            for (const QByteArray &argument : bytes.mid(start, stop - start).split('\0'))
                arguments.append(QString::fromUtf8(argument));
            calls.append(arguments);
        }
        return calls;
    }

    // Generous bounds, not speed targets.
    bool waitForToastCalls(int count, int timeoutMs = 15000) const
    {
        return waitUntil([&] { return toastCalls().size() >= count; }, timeoutMs);
    }

    bool waitForLogLine(const QString &text, int timeoutMs = 15000) const
    {
        return waitUntil([&] { return log().count(text) > 0; }, timeoutMs);
    }

private:
    QString notifySendPath() const { return path(QStringLiteral("System/bin/notify-send")); }

    static void writeFile(const QString &path, const QByteArray &bytes)
    {
        QFile file(path);
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.write(bytes);
    }

    QTemporaryDir m_root;
    FakeConsoleSession m_console{m_root.filePath(QStringLiteral("run"))};
    QProcessEnvironment m_environment;
    std::vector<std::unique_ptr<QProcess>> m_started;
    bool m_valid = false;
};
