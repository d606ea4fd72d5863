#pragma once

#include "support/DesktopNotifications.h"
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
// lock, a session of its own with a logind folder, a pipe namespace of its own, and a desktop
// whose notification server records every notification. Minstrove and the Halcyra stand-in are
// copies in the default binaries folder, where each expects the other.
class MinstroveWorld
{
public:
    static constexpr quint32 kSession = 7;

    explicit MinstroveWorld(const DesktopNotifications::Options &desktop = DesktopNotifications::Options())
        : m_desktop(m_root.filePath(QStringLiteral("desktop")), desktop)
    {
        m_environment = QProcessEnvironment::systemEnvironment();
        m_environment.insert(QStringLiteral("ProgramData"), path(QStringLiteral("ProgramData")));
        m_environment.insert(QStringLiteral("CommonProgramFiles"), path(QStringLiteral("Common")));
        m_environment.insert(QStringLiteral("XDG_DATA_HOME"), path(QStringLiteral("UserData")));
        m_environment.insert(QStringLiteral("PLATFORM_REGISTRY_MACHINE"), path(QStringLiteral("hives/machine")));
        m_environment.insert(QStringLiteral("PLATFORM_REGISTRY_USER"), path(QStringLiteral("hives/user")));
        m_environment.insert(QStringLiteral("PLATFORM_PIPE_NAMESPACE"), QStringLiteral("minstrove-test-%1").arg(::getpid()));
        m_console.addTo(m_environment, kSession);
        m_desktop.addTo(m_environment);

        QDir root(m_root.path());
        root.mkpath(binariesFolder());
        m_valid = m_root.isValid() && m_desktop.isValid() && m_console.isValid() && m_console.setConsole(QByteArray::number(kSession))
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

    // The notifications shown so far, in order.
    QList<DesktopNotification> toastCalls() const { return m_desktop.calls(); }
    bool waitForToastCalls(int count) const { return m_desktop.waitForCalls(count); }
    const DesktopNotifications &desktop() const { return m_desktop; }
    FakeConsoleSession &console() { return m_console; }

    // A generous bound, not a speed target.
    bool waitForLogLine(const QString &text, int timeoutMs = 15000) const
    {
        return waitUntil([&] { return log().count(text) > 0; }, timeoutMs);
    }

private:
    QTemporaryDir m_root;
    DesktopNotifications m_desktop;
    FakeConsoleSession m_console{m_root.filePath(QStringLiteral("run"))};
    QProcessEnvironment m_environment;
    std::vector<std::unique_ptr<QProcess>> m_started;
    bool m_valid = false;
};
