#pragma once

#include "support/DesktopNotifications.h"
#include "support/FakeConsoleSession.h"
#include "support/RegistryWorld.h"
#include "support/TestApplication.h"
#include "support/ThrowawayUser.h"
#include "support/UpdateLogFile.h"
#include "support/WaitUntil.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QList>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <unistd.h>

#include <memory>

// Halcyra's test copy (its manifest address is on 127.0.0.1), run in a temporary world: its own
// ProgramData and program folders, both registry hives (empty unless the test puts a state
// there), no service manager unless the test plays one, a console session of its own with a pipe
// namespace of its own (so no notice leaves the world), a SystemRoot whose bin/python3 is the
// system's interpreter (archive extraction), and a desktop that records every notification.
class HalcyraWorld
{
public:
    using Root = RegistryWorld::Root;
    static constexpr quint32 kSession = 7;

    HalcyraWorld()
    {
        // Taken after the registry world has pointed the hives into its folder.
        m_environment = QProcessEnvironment::systemEnvironment();
        m_environment.remove(QStringLiteral("NOTIFY_SOCKET"));
        m_environment.insert(QStringLiteral("ProgramData"), programData());
        m_environment.insert(QStringLiteral("ProgramFiles"), m_root.filePath(QStringLiteral("ProgramFiles")));
        m_environment.insert(QStringLiteral("CommonProgramFiles"), m_root.filePath(QStringLiteral("CommonProgramFiles")));
        m_environment.insert(QStringLiteral("SystemRoot"), folder(QStringLiteral("System")));
        m_environment.insert(QStringLiteral("XDG_DATA_HOME"), folder(QStringLiteral("UserData")));
        m_console.addTo(m_environment, kSession);
        m_desktop.addTo(m_environment);
        m_environment.insert(QStringLiteral("PLATFORM_PIPE_NAMESPACE"), QStringLiteral("halcyra-e2e-%1").arg(::getpid()));
        m_valid = m_root.isValid() && m_registry.isValid() && m_desktop.isValid() && m_console.isValid() && m_console.setConsole(QByteArray::number(kSession))
            && makeSystemRoot();
    }

    ~HalcyraWorld()
    {
        m_squatter.kill();
        m_squatter.waitForFinished();
    }

    bool isValid() const { return m_valid; }
    QString programData() const { return m_root.filePath(QStringLiteral("ProgramData")); }
    UpdateLogFile log() const { return UpdateLogFile(programData()); }
    QProcessEnvironment &environment() { return m_environment; }

    static QString stateKey() { return QStringLiteral("SOFTWARE\\Orvessa\\Kelvane"); }
    // A value of the installation state under the given root.
    static bool putState(Root root, const QString &name, const QString &text)
    {
        return RegistryWorld::putString(root, stateKey(), name, text);
    }
    static std::optional<QString> stateValue(Root root, const QString &name)
    {
        return RegistryWorld::readString(root, stateKey(), name);
    }
    // Where both hives keep their files.
    QString registryPath() const { return m_registry.path(); }
    // A folder of the world, for an installation path.
    QString folder(const QString &relative) const { return m_root.filePath(relative); }

    // Starts Halcyra (the test copy unless another copy is given) with the given arguments; the
    // caller waits for it.
    std::unique_ptr<QProcess> start(const QStringList &arguments, const QString &program = QStringLiteral(HALCYRA_PATH))
    {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(m_environment);
        process->setProgram(program);
        process->setArguments(arguments);
        process->start();
        return process;
    }

    // Waits until the log holds the line `count` times; a generous bound, not a speed target.
    bool waitForLogLine(const QString &text, int count, int timeoutMs) const
    {
        return waitUntil([&] { return log().count(text) >= count; }, timeoutMs);
    }

    // Another account (this one where root cannot make one) binds the console session's notifier
    // pipe first and fills its queue itself, never accepting: no notice gets through.
    bool squatNotifierPipe()
    {
        const QStringList arguments{QStringLiteral("squat"), QStringLiteral("\\\\.\\pipe\\Kelvane.Minstrove.%1").arg(kSession)};
        m_squatterAccount = std::make_unique<ThrowawayUser>();
        m_squatter.setProcessEnvironment(m_environment);
        if (m_squatterAccount->isValid())
            m_squatterAccount->start(m_squatter, QStringLiteral(PIPE_PROBE_PATH), arguments);
        else
            m_squatter.start(QStringLiteral(PIPE_PROBE_PATH), arguments);
        return m_squatter.waitForStarted() && m_squatter.waitForReadyRead(10000) && m_squatter.readLine().startsWith("ready");
    }

    // The notifications shown so far, in order.
    QList<DesktopNotification> toastCalls() const { return m_desktop.calls(); }

private:
    bool makeSystemRoot() const
    {
        const QString bin = folder(QStringLiteral("System/bin"));
        return QDir().mkpath(bin) && QFile::link(QStringLiteral("/usr/bin/python3"), QDir(bin).filePath(QStringLiteral("python3")));
    }

    QTemporaryDir m_root;
    RegistryWorld m_registry;
    DesktopNotifications m_desktop{m_root.filePath(QStringLiteral("desktop"))};
    FakeConsoleSession m_console{m_root.filePath(QStringLiteral("run"))};
    QProcessEnvironment m_environment;
    std::unique_ptr<ThrowawayUser> m_squatterAccount;
    QProcess m_squatter; // ends before its account goes
    bool m_valid = false;
};
