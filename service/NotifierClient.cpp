/*
 * Delivers one notification to Minstrove over a named pipe. sendMessage() picks a session, derives
 * the pipe name from it, waits for an instance, connects, checks who serves the pipe and only then
 * writes the message as compact JSON. Each step depends on the one before, and the first failure
 * ends the call with its own error text. Nothing is retried here.
 */
#include "service/NotifierClient.h"

#include "core/ErrorText.h"
#include "core/NotifierEndpoint.h"
#include "platform/pipe.h"
#include "platform/process_image.h"
#include "platform/session.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <optional>

namespace UpdateCore {
namespace {

// The session at the physical console comes first; the process's own session is used only when
// there is none.
std::optional<quint32> notificationSession()
{
    const quint32 console = platform::session::activeConsoleSessionId();
    if (console != platform::session::NoSession)
        return console;
    return ownSessionId();
}

QByteArray payload(const NotifierMessage &message, quint32 sessionId)
{
    QJsonObject object;
    object.insert(QStringLiteral("type"), message.type);
    object.insert(QStringLiteral("title"), message.title);
    object.insert(QStringLiteral("message"), message.message);
    // QJsonValue has no constructor for quint32, and qint64 holds its whole range without a sign
    // change.
    object.insert(QStringLiteral("session_id"), static_cast<qint64>(sessionId));
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace

bool NotifierClient::sendMessage(const NotifierMessage &message, QString *error, int waitMs)
{
    if (error)
        error->clear();
    const std::optional<quint32> session = notificationSession();
    if (!session)
        return fail(error, QStringLiteral("No interactive Windows session is available for notifications."));
    const std::u16string pipeName = notifierPipeName(*session).toStdU16String();
    // Another client can take the free instance between this wait and the open below, so success
    // here does not guarantee a connection.
    if (platform::pipe::waitForInstance(pipeName, waitMs) != platform::pipe::Result::Success)
        return fail(error, QStringLiteral("Update notifier pipe is not available."));
    platform::pipe::ClientPipe pipe;
    if (platform::pipe::ClientPipe::open(pipeName, pipe) != platform::pipe::Result::Success)
        return fail(error, QStringLiteral("Failed to connect to the update notifier pipe."));

    const QString expected = expectedPeerExecutablePath(QStringLiteral("Minstrove"));
    const std::optional<long> serverId = pipe.serverProcessId();
    // An unknown server process leaves the path empty, so the check below gets no image to match.
    const QString server = serverId ? peerImagePath(platform::processImagePath(*serverId)) : QString();
    // Whoever runs Minstrove from the binaries folder does not serve a session by that alone.
    if (!pipe.serverBelongsToSession(*session) || !isExpectedExecutable(expected, server))
        return fail(error, QStringLiteral("The notifier pipe owner could not be authenticated."));

    // Built and sent only after the check of the server, so no other process receives the
    // notification text.
    const QByteArray bytes = payload(message, *session);
    std::size_t written = 0;
    const platform::pipe::Result wrote = pipe.write(bytes.constData(), static_cast<std::size_t>(bytes.size()), &written);
    pipe.close();
    // A short write counts as a failure too, since a truncated JSON document cannot be parsed.
    if (wrote != platform::pipe::Result::Success || written != static_cast<std::size_t>(bytes.size()))
        return fail(error, QStringLiteral("Failed to send the update notifier payload."));
    return true;
}

} // namespace UpdateCore
