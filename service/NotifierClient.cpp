#include "service/NotifierClient.h"

#include "core/NotifierEndpoint.h"
#include "core/DataFolders.h"
#include "core/ErrorText.h"
#include "core/InstallRegistry.h"
#include "core/PathNormalization.h"
#include "platform/pipe.h"
#include "platform/process_image.h"
#include "platform/session.h"

#include <QByteArray>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>

#include <optional>

namespace UpdateCore {
namespace {

// Image paths that do not fit the 260-unit buffer of the Windows query cannot be resolved.
constexpr int ImagePathBufferUnits = 260;

std::optional<quint32> notificationSession()
{
    const quint32 console = platform::session::activeConsoleSessionId();
    if (console != platform::session::NoSession)
        return console;
    std::uint32_t own = platform::session::NoSession;
    if (!platform::session::processIdToSessionId(platform::session::currentProcessId(), &own)
        || own == platform::session::NoSession)
        return std::nullopt;
    return own;
}

QString expectedServerPath()
{
    QString root = InstallRegistry::readInstallationState().updaterHome;
    if (root.isEmpty())
        root = quistorBinariesRootPath();
    return normalizePath(QDir(root).filePath(programExecutableName(QStringLiteral("Minstrove"))));
}

QString serverImagePath(const platform::pipe::ClientPipe &pipe)
{
    const std::optional<long> serverId = pipe.serverProcessId();
    if (!serverId)
        return QString();
    const std::optional<std::u16string> image = platform::processImagePath(*serverId);
    if (!image || image->size() >= static_cast<std::size_t>(ImagePathBufferUnits))
        return QString();
    return normalizePath(QString::fromStdU16String(*image));
}

QByteArray payload(const NotifierMessage &message, quint32 sessionId)
{
    QJsonObject object;
    object.insert(QStringLiteral("type"), message.type);
    object.insert(QStringLiteral("title"), message.title);
    object.insert(QStringLiteral("message"), message.message);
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
    if (platform::pipe::waitForInstance(pipeName, waitMs) != platform::pipe::Result::Success)
        return fail(error, QStringLiteral("Update notifier pipe is not available."));
    platform::pipe::ClientPipe pipe;
    if (platform::pipe::ClientPipe::open(pipeName, pipe) != platform::pipe::Result::Success)
        return fail(error, QStringLiteral("Failed to connect to the update notifier pipe."));

    const QString expected = expectedServerPath();
    const QString server = serverImagePath(pipe);
    if (expected.isEmpty() || server.isEmpty() || expected.compare(server, Qt::CaseInsensitive) != 0)
        return fail(error, QStringLiteral("The notifier pipe owner could not be authenticated."));

    const QByteArray bytes = payload(message, *session);
    std::size_t written = 0;
    const platform::pipe::Result wrote = pipe.write(bytes.constData(), static_cast<std::size_t>(bytes.size()), &written);
    pipe.close();
    if (wrote != platform::pipe::Result::Success || written != static_cast<std::size_t>(bytes.size()))
        return fail(error, QStringLiteral("Failed to send the update notifier payload."));
    return true;
}

} // namespace UpdateCore
