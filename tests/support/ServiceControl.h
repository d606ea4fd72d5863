#pragma once

// Drives the Windows service manager from a test through sc.exe, as an administrator would:
// install, start, query, stop and delete one service. Windows only.

#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <optional>

#include <windows.h>
#include <userenv.h>

struct ServiceQuery
{
    int state = 0; // SERVICE_STOPPED 1, SERVICE_START_PENDING 2, SERVICE_RUNNING 4, ...
    int win32ExitCode = -1;
};

class ServiceControl
{
public:
    explicit ServiceControl(const QString &name) : m_name(name) { run({QStringLiteral("delete"), m_name}); }
    ~ServiceControl()
    {
        run({QStringLiteral("stop"), m_name});
        run({QStringLiteral("delete"), m_name});
    }
    ServiceControl(const ServiceControl &) = delete;
    ServiceControl &operator=(const ServiceControl &) = delete;

    // sc create <name> binPath= <command line> start= demand
    bool create(const QString &commandLine)
    {
        return run({QStringLiteral("create"), m_name, QStringLiteral("binPath="), commandLine, QStringLiteral("start="),
                    QStringLiteral("demand")});
    }
    bool start() { return run({QStringLiteral("start"), m_name}); }
    bool stop() { return run({QStringLiteral("stop"), m_name}); }

    std::optional<ServiceQuery> query()
    {
        if (!run({QStringLiteral("query"), m_name}))
            return std::nullopt;
        const QRegularExpressionMatch state =
            QRegularExpression(QStringLiteral("STATE\\s*:\\s*(\\d+)")).match(m_output);
        const QRegularExpressionMatch exitCode =
            QRegularExpression(QStringLiteral("WIN32_EXIT_CODE\\s*:\\s*(\\d+)")).match(m_output);
        if (!state.hasMatch() || !exitCode.hasMatch())
            return std::nullopt;
        return ServiceQuery{state.captured(1).toInt(), exitCode.captured(1).toInt()};
    }

    QString lastOutput() const { return m_output; }

private:
    bool run(const QStringList &arguments)
    {
        QProcess sc;
        sc.setProcessChannelMode(QProcess::MergedChannels);
        sc.start(QStringLiteral("sc.exe"), arguments);
        if (!sc.waitForFinished(30000)) {
            sc.kill();
            sc.waitForFinished();
            m_output = QStringLiteral("sc did not finish");
            return false;
        }
        m_output = QString::fromLocal8Bit(sc.readAll());
        return sc.exitStatus() == QProcess::NormalExit && sc.exitCode() == 0;
    }

    QString m_name;
    QString m_output;
};

// A variable of the environment that the service manager gives a service of the system account:
// the system's own block, without any user's part (wine puts ProgramData under C:\users\Public).
inline QString systemEnvironmentVariable(const QString &name)
{
    void *block = nullptr;
    if (!::CreateEnvironmentBlock(&block, nullptr, FALSE))
        return QString();
    QString value;
    const QString prefix = name + QLatin1Char('=');
    for (const wchar_t *entry = static_cast<const wchar_t *>(block); *entry; entry += ::wcslen(entry) + 1) {
        const QString text = QString::fromWCharArray(entry);
        if (text.startsWith(prefix, Qt::CaseInsensitive)) {
            value = text.mid(prefix.size());
            break;
        }
    }
    ::DestroyEnvironmentBlock(block);
    return value;
}
