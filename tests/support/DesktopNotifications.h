#pragma once

#include "support/WaitUntil.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

#include <ostream>

#ifndef NOTIFICATION_RECORDER_PATH
#define NOTIFICATION_RECORDER_PATH "" // Windows has no session bus; its toast is PowerShell's
#endif

// One Notify call as the notification server received it.
struct DesktopNotification {
    QString appName;
    QString summary;
    QString body;
    QString desktopEntry;

    // A notice as Minstrove shows it: its toast identity names the application and its entry.
    static DesktopNotification fromMinstrove(const QString &summary, const QString &body)
    {
        const QString identity = QStringLiteral("Orvessa.Kelvane.Minstrove");
        return {identity, summary, body, identity};
    }

    bool operator==(const DesktopNotification &other) const
    {
        return appName == other.appName && summary == other.summary && body == other.body && desktopEntry == other.desktopEntry;
    }
};

inline void PrintTo(const DesktopNotification &notification, std::ostream *out)
{
    *out << "{app " << notification.appName.toStdString() << ", summary \"" << notification.summary.toStdString() << "\", body \""
         << notification.body.left(80).toStdString() << "\", entry " << notification.desktopEntry.toStdString() << "}";
}

// How the recorded desktop's notification server behaves.
struct NotificationServerOptions {
    bool bodyMarkup = false;
    int capabilitiesDelayMs = 0; // how long the server takes to answer GetCapabilities
};

// The desktop of a test world: a session bus of its own (a private dbus-daemon on an abstract
// socket that every local account may use) with a notification server that records every Notify call in arrival order.
// Both processes are the fixture's own and end with it.
class DesktopNotifications
{
public:
    using Options = NotificationServerOptions;

    explicit DesktopNotifications(const QString &folder, const Options &options = Options()) : m_folder(folder)
    {
        m_valid = QDir().mkpath(folder) && writeBusConfig() && startBus() && startRecorder(options);
    }

    ~DesktopNotifications()
    {
        for (QProcess *process : {&m_recorder, &m_bus}) {
            process->kill();
            process->waitForFinished();
        }
    }

    DesktopNotifications(const DesktopNotifications &) = delete;
    DesktopNotifications &operator=(const DesktopNotifications &) = delete;

    bool isValid() const { return m_valid; }
    QString errorText() const { return m_error; }
    QString busAddress() const { return m_address; }

    // Points a program's session bus at this desktop.
    void addTo(QProcessEnvironment &environment) const
    {
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_address);
    }

    // Every Notify call so far, in the order the server received them.
    QList<DesktopNotification> calls() const
    {
        QFile record(recordPath());
        if (!record.open(QIODevice::ReadOnly))
            return {};
        QList<DesktopNotification> calls;
        for (const QByteArray &line : record.readAll().split('\n')) {
            const QJsonObject call = QJsonDocument::fromJson(line).object();
            if (call.isEmpty())
                continue;
            calls.append({call.value(QStringLiteral("app_name")).toString(), call.value(QStringLiteral("summary")).toString(),
                          call.value(QStringLiteral("body")).toString(), call.value(QStringLiteral("desktop_entry")).toString()});
        }
        return calls;
    }

    // A generous bound, not a speed target.
    bool waitForCalls(int count, int timeoutMs = 15000) const
    {
        return waitUntil([&] { return calls().size() >= count; }, timeoutMs);
    }

private:
    QString recordPath() const { return m_folder + QStringLiteral("/notifications.jsonl"); }
    QString configPath() const { return m_folder + QStringLiteral("/session-bus.conf"); }

    // No socket file whose permissions would keep another account out.
    QByteArray abstractBusName() const
    {
        return "kelvane-test-bus-" + QByteArray::number(QCoreApplication::applicationPid()) + "-"
            + QCryptographicHash::hash(QFile::encodeName(m_folder), QCryptographicHash::Sha1).toHex().left(16);
    }

    static QByteArray firstLine(QProcess &process)
    {
        QDeadlineTimer deadline(10000);
        while (!process.canReadLine() && !deadline.hasExpired() && process.waitForReadyRead(int(deadline.remainingTime()))) {
        }
        return process.canReadLine() ? process.readLine().trimmed() : QByteArray();
    }

    bool writeBusConfig() const
    {
        QFile config(configPath());
        const QByteArray text = "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                "<busconfig>\n"
                                "  <type>session</type>\n"
                                "  <listen>unix:abstract="
            + abstractBusName() + "</listen>\n"
                                            "  <auth>EXTERNAL</auth>\n"
                                            "  <policy context=\"default\">\n"
                                            "    <allow user=\"*\"/>\n"
                                            "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                                            "    <allow eavesdrop=\"true\"/>\n"
                                            "    <allow own=\"*\"/>\n"
                                            "  </policy>\n"
                                            "</busconfig>\n";
        return config.open(QIODevice::WriteOnly | QIODevice::Truncate) && config.write(text) == text.size();
    }

    bool startBus()
    {
        m_bus.start(QStringLiteral("dbus-daemon"),
                    {QStringLiteral("--config-file=") + configPath(), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
        m_address = QString::fromUtf8(firstLine(m_bus));
        if (m_address.isEmpty())
            m_error = QStringLiteral("dbus-daemon did not start: ") + QString::fromLocal8Bit(m_bus.readAllStandardError());
        return !m_address.isEmpty();
    }

    bool startRecorder(const Options &options)
    {
        QStringList arguments{recordPath()};
        if (options.bodyMarkup)
            arguments.append(QStringLiteral("--body-markup"));
        if (options.capabilitiesDelayMs > 0)
            arguments << QStringLiteral("--answer-capabilities-after") << QString::number(options.capabilitiesDelayMs);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        addTo(environment);
        m_recorder.setProcessEnvironment(environment);
        m_recorder.start(QStringLiteral(NOTIFICATION_RECORDER_PATH), arguments);
        if (firstLine(m_recorder) == "ready")
            return true;
        m_error = QStringLiteral("the notification server did not start: ") + QString::fromLocal8Bit(m_recorder.readAllStandardError());
        return false;
    }

    QString m_folder;
    QProcess m_bus;
    QProcess m_recorder;
    QString m_address;
    QString m_error;
    bool m_valid = false;
};
