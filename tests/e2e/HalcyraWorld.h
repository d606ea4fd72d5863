#pragma once

#include "support/RegistryWorld.h"
#include "support/TestApplication.h"
#include "support/UpdateLogFile.h"
#include "support/WaitUntil.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QList>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#ifdef _WIN32
#include "platform/registry.h"
#include "platform/session.h"
#include "support/OwnProcess.h"
#include "support/TestPowerShell.h"
#else
#include "support/DesktopNotifications.h"
#include "support/FakeConsoleSession.h"
#include "support/ThrowawayUser.h"

#include <unistd.h>
#endif

#include <memory>

// Halcyra's test copy (its manifest address is on 127.0.0.1), run in a temporary world: its own
// ProgramData and program folders, both registry hives (empty unless the test puts a state
// there), no service manager unless the test plays one, a console session of its own with a pipe
// namespace of its own (so no notice leaves the world), a SystemRoot whose bin/python3 is the
// system's interpreter (archive extraction), and a desktop that records every notification.
//
// On Windows (a throwaway wine prefix) the programs read the machine's own registry key, which the
// world empties before and after, and the prefix's one session and pipe namespace; the prefix's
// system folder holds the test powershell.exe for the world's life (wine lets no other SystemRoot
// reach a program), which extracts the packages and records every toast.
class HalcyraWorld
{
public:
    using Root = RegistryWorld::Root;
#ifdef _WIN32
    using ToastCall = QStringList;
#else
    using ToastCall = DesktopNotification;
    static constexpr quint32 kSession = 7;
#endif

    HalcyraWorld()
    {
        // Taken after the registry world has pointed the hives into its folder.
        m_environment = QProcessEnvironment::systemEnvironment();
        m_environment.remove(QStringLiteral("NOTIFY_SOCKET"));
        m_environment.insert(QStringLiteral("ProgramData"), programData());
        m_environment.insert(QStringLiteral("ProgramFiles"), m_root.filePath(QStringLiteral("ProgramFiles")));
        m_environment.insert(QStringLiteral("CommonProgramFiles"), m_root.filePath(QStringLiteral("CommonProgramFiles")));
        m_environment.insert(QStringLiteral("XDG_DATA_HOME"), folder(QStringLiteral("UserData")));
#ifdef _WIN32
        m_environment.insert(QString::fromLatin1(TestPowerShell::RecordVariable), m_powerShell.recordFolder());
        m_environment.insert(QString::fromLatin1(TestPowerShell::PlayVariable), QString::fromLatin1(TestPowerShell::ExtractAndMark));
        // Never the registry of a real Windows machine.
        m_valid = runsUnderWine() && m_root.isValid() && clearMachineState() && m_powerShell.install();
#else
        m_environment.insert(QStringLiteral("SystemRoot"), folder(QStringLiteral("System")));
        m_console.addTo(m_environment, kSession);
        m_desktop.addTo(m_environment);
        m_environment.insert(QStringLiteral("PLATFORM_PIPE_NAMESPACE"), QStringLiteral("halcyra-e2e-%1").arg(::getpid()));
        m_valid = m_root.isValid() && m_registry.isValid() && m_desktop.isValid() && m_console.isValid() && m_console.setConsole(QByteArray::number(kSession))
            && makeSystemRoot();
#endif
    }
    HalcyraWorld(const HalcyraWorld &) = delete;
    HalcyraWorld &operator=(const HalcyraWorld &) = delete;

    ~HalcyraWorld()
    {
#ifdef _WIN32
        if (m_valid)
            clearMachineState();
#else
        m_squatter.kill();
        m_squatter.waitForFinished();
#endif
    }

    bool isValid() const { return m_valid; }
    // The session whose notifier pipe the programs of the world use.
    static quint32 session()
    {
#ifdef _WIN32
        std::uint32_t id = 0xFFFFFFFF;
        platform::session::processIdToSessionId(platform::session::currentProcessId(), &id);
        return id;
#else
        return kSession;
#endif
    }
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
#ifndef _WIN32
    // Where both hives keep their files.
    QString registryPath() const { return m_registry.path(); }
#endif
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

    // A copy of a built program in the folder (on Windows with the DLLs beside it); its path.
    static QString installProgram(const QString &program, const QString &folder)
    {
        const QFileInfo source(program);
        const QString copy = QDir(folder).filePath(source.fileName());
        bool copied = QDir().mkpath(folder) && QFile::copy(program, copy);
#ifdef _WIN32
        // The DLLs are the same for every program of the build; the first copy serves them all.
        const QDir sourceFolder = source.absoluteDir();
        QStringList dlls = sourceFolder.entryList({QStringLiteral("*.dll")}, QDir::Files);
        for (const QString &plugin : QDir(sourceFolder.filePath(QStringLiteral("tls"))).entryList({QStringLiteral("*.dll")}, QDir::Files))
            dlls.append(QStringLiteral("tls/") + plugin);
        copied = copied && QDir().mkpath(QDir(folder).filePath(QStringLiteral("tls")));
        for (const QString &dll : dlls) {
            const QString target = QDir(folder).filePath(dll);
            copied = copied && (QFile::exists(target) || QFile::copy(sourceFolder.filePath(dll), target));
        }
#endif
        return copied ? copy : QString();
    }

#ifdef _WIN32
    // What each toast's PowerShell was given so far, in the order of the starts: the four fixed
    // arguments, then from the encoded script the toast XML and the AppUserModelID. The
    // extractions' calls (the script as -Command) are left out.
    QList<QStringList> toastCalls() const
    {
        QList<QStringList> toasts;
        for (const QStringList &arguments : m_powerShell.calls()) {
            if (arguments.contains(QStringLiteral("-Command")))
                continue;
            QStringList toast = arguments.mid(0, 4);
            const QString script = TestPowerShell::decodedCommand(arguments.value(4));
            toast << TestPowerShell::literalAfter(script, QStringLiteral(".LoadXml("))
                  << TestPowerShell::literalAfter(script, QStringLiteral("CreateToastNotifier("));
            toasts.append(toast);
        }
        return toasts;
    }

    // What toastCalls() holds for a notice whose texts need no XML escaping.
    static QStringList expectedToast(const QString &title, const QString &text)
    {
        return {QStringLiteral("-NoProfile"), QStringLiteral("-ExecutionPolicy"), QStringLiteral("Bypass"),
                QStringLiteral("-EncodedCommand"),
                QStringLiteral("<toast><visual><binding template='ToastGeneric'><text>") + title + QStringLiteral("</text><text>")
                    + text + QStringLiteral("</text></binding></visual></toast>"),
                QStringLiteral("Orvessa.Kelvane.Minstrove")};
    }
#else
    static ToastCall expectedToast(const QString &title, const QString &text)
    {
        return DesktopNotification::fromMinstrove(title, text);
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
#endif

private:
#ifdef _WIN32
    static bool clearMachineState()
    {
        for (const Root root : {Root::LocalMachine, Root::CurrentUser}) {
            const platform::registry::Result result = platform::registry::deleteTree(root, stateKey().toStdU16String());
            if (result != platform::registry::Result::Success && result != platform::registry::Result::NotFound)
                return false;
        }
        return true;
    }
#else
    bool makeSystemRoot() const
    {
        const QString bin = folder(QStringLiteral("System/bin"));
        return QDir().mkpath(bin) && QFile::link(QStringLiteral("/usr/bin/python3"), QDir(bin).filePath(QStringLiteral("python3")));
    }
#endif

    QTemporaryDir m_root;
#ifdef _WIN32
    TestPowerShell m_powerShell{QDir::fromNativeSeparators(qEnvironmentVariable("SystemRoot")),
                                m_root.filePath(QStringLiteral("powershell-calls"))};
#else
    RegistryWorld m_registry;
    DesktopNotifications m_desktop{m_root.filePath(QStringLiteral("desktop"))};
    FakeConsoleSession m_console{m_root.filePath(QStringLiteral("run"))};
#endif
    QProcessEnvironment m_environment;
#ifndef _WIN32
    std::unique_ptr<ThrowawayUser> m_squatterAccount;
    QProcess m_squatter; // ends before its account goes
#endif
    bool m_valid = false;
};
