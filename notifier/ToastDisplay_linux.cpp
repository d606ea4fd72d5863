#include "notifier/ToastDisplay.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QList>
#include <QStringList>
#include <QVariantMap>

#include <utility>

// The toast is a desktop notification: a Notify call to the session bus's
// org.freedesktop.Notifications. Nothing waits for a reply. The server's capabilities are asked
// once, without waiting either; notices that come before the answer wait for it, so that all go
// out in the order they came (the bus keeps the order of one connection's messages).
namespace Minstrove {
namespace {

const QString notificationsService = QStringLiteral("org.freedesktop.Notifications");
const QString notificationsPath = QStringLiteral("/org/freedesktop/Notifications");

struct Notice {
    QString title;
    QString message;
};

enum class Capabilities { Unknown, Asked, Known };

struct NotificationServer {
    Capabilities capabilities = Capabilities::Unknown;
    bool bodyMarkup = false; // the server reads the body as markup: its text must be escaped
    QList<Notice> waiting;
};

NotificationServer &notificationServer()
{
    static NotificationServer server;
    return server;
}

QDBusMessage notificationsCall(const QString &method)
{
    return QDBusMessage::createMethodCall(notificationsService, notificationsPath, notificationsService, method);
}

void sendNotice(QDBusConnection &bus, const Notice &notice, bool bodyMarkup)
{
    QDBusMessage notify = notificationsCall(QStringLiteral("Notify"));
    notify << toastApplicationId() << 0u << QString() << notice.title
           << (bodyMarkup ? notice.message.toHtmlEscaped() : notice.message) << QStringList()
           << QVariantMap{{QStringLiteral("desktop-entry"), toastApplicationId()}} << -1;
    bus.send(notify);
}

void sendWaitingNotices(QDBusConnection &bus)
{
    NotificationServer &server = notificationServer();
    const QList<Notice> waiting = std::exchange(server.waiting, {});
    for (const Notice &notice : waiting)
        sendNotice(bus, notice, server.bodyMarkup);
}

void askForCapabilities(QDBusConnection &bus)
{
    notificationServer().capabilities = Capabilities::Asked;
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(notificationsCall(QStringLiteral("GetCapabilities"))));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [](QDBusPendingCallWatcher *call) {
        const QDBusPendingReply<QStringList> reply = *call;
        NotificationServer &server = notificationServer();
        server.bodyMarkup = !reply.isError() && reply.value().contains(QStringLiteral("body-markup"));
        // A server that did not answer may be there for a later notice.
        server.capabilities = reply.isError() ? Capabilities::Unknown : Capabilities::Known;
        QDBusConnection bus = QDBusConnection::sessionBus();
        sendWaitingNotices(bus);
        call->deleteLater();
    });
}

} // namespace

void showToast(const QString &title, const QString &message)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    NotificationServer &server = notificationServer();
    if (server.capabilities == Capabilities::Known) {
        sendNotice(bus, {title, message}, server.bodyMarkup);
        return;
    }
    server.waiting.append({title, message});
    if (server.capabilities == Capabilities::Unknown)
        askForCapabilities(bus);
}

} // namespace Minstrove
