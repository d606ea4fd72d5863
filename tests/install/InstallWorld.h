#pragma once

#include "support/ScopedEnvironment.h"
#ifdef _WIN32
#include "support/TestPowerShell.h"
#endif

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

// A temporary machine: ProgramData, ProgramFiles and a SystemRoot whose bin/python3 is the
// system's interpreter, or a scripted stand-in that a test writes. On Windows the SystemRoot holds
// the test powershell.exe, which extracts unless a test gives it other steps.
class InstallWorld : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_root.isValid());
        ASSERT_TRUE(QDir().mkpath(path("Windows/bin")));
        ASSERT_TRUE(QDir().mkpath(path("ProgramData")));
        ASSERT_TRUE(QDir().mkpath(path("Program Files")));
        m_environment.set("ProgramData", path("ProgramData").toUtf8());
        m_environment.set("ProgramFiles", path("Program Files").toUtf8());
        m_environment.set("SystemRoot", path("Windows").toUtf8());
        useSystemInterpreter();
    }

    QString path(const QString &relative) const { return m_root.filePath(relative); }
    QString interpreter() const { return path("Windows/bin/python3"); }

#ifdef _WIN32
    void useSystemInterpreter()
    {
        ASSERT_TRUE(m_powerShell.install());
        m_environment.set(TestPowerShell::RecordVariable, m_powerShell.recordFolder().toUtf8());
        playInterpreter(TestPowerShell::ExtractAndMark);
    }

    void removeInterpreter() { m_powerShell.remove(); }

    // Steps of the test powershell.exe (tests/support/test_powershell.cpp) for the next calls.
    void playInterpreter(const QByteArray &steps) { m_environment.set(TestPowerShell::PlayVariable, steps); }
#else
    void useSystemInterpreter()
    {
        QFile::remove(interpreter());
        ASSERT_TRUE(QFile::link(QStringLiteral("/usr/bin/python3"), interpreter()));
    }

    void removeInterpreter() { QFile::remove(interpreter()); }

    // A shell script in the interpreter's place, for exit codes and output no real archive gives.
    void scriptInterpreter(const QByteArray &body)
    {
        QFile::remove(interpreter());
        QFile file(interpreter());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\n" + body + "\n");
        file.close();
        ASSERT_TRUE(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }
#endif

    static void writeFile(const QString &filePath, const QByteArray &content)
    {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(filePath).absolutePath()));
        QFile file(filePath);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
    }

    static QByteArray readFile(const QString &filePath)
    {
        QFile file(filePath);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    int m_argc = 0;
    QCoreApplication m_application{m_argc, nullptr};
    QTemporaryDir m_root;
    ScopedEnvironment m_environment;
#ifdef _WIN32
    TestPowerShell m_powerShell{m_root.filePath(QStringLiteral("Windows"))};
#endif
};
