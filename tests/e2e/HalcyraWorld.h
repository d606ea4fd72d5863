#pragma once

#include "support/UpdateLogFile.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>

#include <memory>

// The built Halcyra, run in a temporary world: its own ProgramData and program folders, and no
// service manager unless the test plays one.
class HalcyraWorld
{
public:
    HalcyraWorld()
    {
        m_environment = QProcessEnvironment::systemEnvironment();
        m_environment.remove(QStringLiteral("NOTIFY_SOCKET"));
        m_environment.insert(QStringLiteral("ProgramData"), programData());
        m_environment.insert(QStringLiteral("ProgramFiles"), m_root.filePath(QStringLiteral("ProgramFiles")));
        m_environment.insert(QStringLiteral("CommonProgramFiles"), m_root.filePath(QStringLiteral("CommonProgramFiles")));
    }

    bool isValid() const { return m_root.isValid(); }
    QString programData() const { return m_root.filePath(QStringLiteral("ProgramData")); }
    UpdateLogFile log() const { return UpdateLogFile(programData()); }
    QProcessEnvironment &environment() { return m_environment; }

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
