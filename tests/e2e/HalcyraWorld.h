#pragma once

#include "support/RegistryWorld.h"
#include "support/UpdateLogFile.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>

#include <memory>

// Halcyra's test copy (its manifest address is on 127.0.0.1), run in a temporary world: its own
// ProgramData and program folders, both registry hives (empty unless the test puts a state
// there), and no service manager unless the test plays one.
class HalcyraWorld
{
public:
    using Root = RegistryWorld::Root;

    HalcyraWorld()
    {
        // Taken after the registry world has pointed the hives into its folder.
        m_environment = QProcessEnvironment::systemEnvironment();
        m_environment.remove(QStringLiteral("NOTIFY_SOCKET"));
        m_environment.insert(QStringLiteral("ProgramData"), programData());
        m_environment.insert(QStringLiteral("ProgramFiles"), m_root.filePath(QStringLiteral("ProgramFiles")));
        m_environment.insert(QStringLiteral("CommonProgramFiles"), m_root.filePath(QStringLiteral("CommonProgramFiles")));
    }

    bool isValid() const { return m_root.isValid() && m_registry.isValid(); }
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
    // A folder of the world, for an installation path.
    QString folder(const QString &relative) const { return m_root.filePath(relative); }

    // Starts Halcyra with the given arguments; the caller waits for it.
    std::unique_ptr<QProcess> start(const QStringList &arguments)
    {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(m_environment);
        process->setProgram(QStringLiteral(HALCYRA_PATH));
        process->setArguments(arguments);
        process->start();
        return process;
    }

    // Waits until the log holds the line `count` times; a generous bound, not a speed target.
    bool waitForLogLine(const QString &text, int count, int timeoutMs) const
    {
        QDeadlineTimer deadline(timeoutMs);
        while (log().count(text) < count) {
            if (deadline.hasExpired())
                return false;
            QThread::msleep(20);
        }
        return true;
    }

private:
    QTemporaryDir m_root;
    RegistryWorld m_registry;
    QProcessEnvironment m_environment;
};

// Runs a QCoreApplication for the test process, which QProcess expects.
class HalcyraTestApplication
{
public:
    HalcyraTestApplication() : m_application(m_argc, m_argv) {}

private:
    int m_argc = 1;
    char m_name[10] = "e2e_tests";
    char *m_argv[2] = {m_name, nullptr};
    QCoreApplication m_application;
};
