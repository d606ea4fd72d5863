// Plays the desktop's notification server on a test's own session bus: owns
// org.freedesktop.Notifications and appends every Notify call, in the order the bus delivers
// them, as one JSON line to a record file. Prints "ready" once it owns the name.
//   notification_recorder <record file> [--body-markup] [--answer-capabilities-after <ms>]
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>

#include <cstdio>

// Its public slots are the D-Bus methods. The record file is borrowed: main() opens it and
// declares it before the server, so it outlives this object.
class NotificationServer : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    NotificationServer(QFile *record, bool bodyMarkup, int capabilitiesDelayMs)
        : m_record(record), m_bodyMarkup(bodyMarkup), m_capabilitiesDelayMs(capabilitiesDelayMs)
    {
    }

public Q_SLOTS:
    // QtDBus fills the trailing message parameter itself; it is not part of the method's D-Bus
    // signature, and is needed here to answer later.
    QStringList GetCapabilities(const QDBusMessage &call)
    {
        QStringList capabilities{QStringLiteral("body")};
        if (m_bodyMarkup)
            capabilities.append(QStringLiteral("body-markup"));
        if (m_capabilitiesDelayMs > 0) {
            // Marks the call as answered by hand, so QtDBus does not send the value returned
            // below. The reply is built now and copied into the timer's lambda, which leaves the
            // event loop free to serve other calls, Notify included, during the delay.
            call.setDelayedReply(true);
            const QDBusMessage reply = call.createReply(capabilities);
            QTimer::singleShot(m_capabilitiesDelayMs, [reply] { QDBusConnection::sessionBus().send(reply); });
        }
        return capabilities;
    }

    // The parameter types and their order form the D-Bus signature susssasa{sv}i, so changing one
    // makes clients' calls miss this slot.
    uint Notify(const QString &appName, uint replacesId, const QString &appIcon, const QString &summary, const QString &body,
                const QStringList &actions, const QVariantMap &hints, int expireTimeout)
    {
        // Of the hints only desktop-entry is kept, as an empty string when the caller sent none.
        const QJsonObject call{{"app_name", appName},
                               {"replaces_id", qint64(replacesId)},
                               {"app_icon", appIcon},
                               {"summary", summary},
                               {"body", body},
                               {"actions", QJsonArray::fromStringList(actions)},
                               {"desktop_entry", hints.value(QStringLiteral("desktop-entry")).toString()},
                               {"expire_timeout", expireTimeout}};
        // Compact JSON escapes line breaks inside the texts, so a body of two lines still takes
        // one line in the record.
        m_record->write(QJsonDocument(call).toJson(QJsonDocument::Compact) + '\n');
        // Flushed before the reply goes out, so a caller that has its id can already read the
        // line.
        m_record->flush();
        // Ids start at 1, as 0 is not a valid notification id. A call with a replaces_id gets a
        // new id too.
        return ++m_lastId;
    }

    void CloseNotification(uint) {}

    // The return value is the first D-Bus output, the server name; the reference parameters follow
    // as further outputs in their order.
    QString GetServerInformation(QString &vendor, QString &version, QString &specVersion)
    {
        vendor = QStringLiteral("tests");
        version = QStringLiteral("1");
        specVersion = QStringLiteral("1.2");
        return QStringLiteral("notification_recorder");
    }

private:
    QFile *m_record;
    bool m_bodyMarkup;
    int m_capabilitiesDelayMs;
    uint m_lastId = 0;
};

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    const QStringList args = application.arguments().mid(1);
    if (args.isEmpty()) {
        std::fprintf(stderr, "usage: notification_recorder <record file> [--body-markup] [--answer-capabilities-after <ms>]\n");
        return 2;
    }
    QFile record(args.at(0));
    if (!record.open(QIODevice::WriteOnly | QIODevice::Append))
        return 1;
    // Index 0 is the record file, so the option counts only from index 1 on. Without a number
    // after it, value() yields an empty string and the delay is 0, an immediate answer.
    const int delayAt = args.indexOf(QStringLiteral("--answer-capabilities-after"));
    NotificationServer server(&record, args.contains(QStringLiteral("--body-markup")), delayAt > 0 ? args.value(delayAt + 1).toInt() : 0);
    QDBusConnection bus = QDBusConnection::sessionBus();
    // The object is registered before the name, so a client that sees the name appear finds the
    // object there.
    if (!bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &server, QDBusConnection::ExportAllSlots)
        || !bus.registerService(QStringLiteral("org.freedesktop.Notifications"))) {
        std::fprintf(stderr, "cannot serve org.freedesktop.Notifications: %s\n", qPrintable(bus.lastError().message()));
        return 1;
    }
    std::printf("ready\n");
    // Standard output to a pipe is buffered, and exec() does not return while the server runs;
    // without the flush a waiting test would not see the line.
    std::fflush(stdout);
    return application.exec();
}

#include "notification_recorder.moc"
