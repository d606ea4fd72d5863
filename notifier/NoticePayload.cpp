/*
 * Turns the bytes of one pipe message into a notice, or into nothing when there is no text to
 * show.
 */
#include "notifier/NoticePayload.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace Minstrove {

std::optional<Notice> noticeFromPayload(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return std::nullopt;
    const QJsonDocument document = QJsonDocument::fromJson(bytes);
    // Bytes that do not parse give a null document, which fails this test too.
    if (!document.isObject())
        return std::nullopt;
    const QJsonObject payload = document.object();
    Notice notice;
    notice.title = payload.value(QStringLiteral("title")).toString().trimmed();
    notice.message = payload.value(QStringLiteral("message")).toString().trimmed();
    if (notice.title.isEmpty() && notice.message.isEmpty())
        return std::nullopt;
    return notice;
}

} // namespace Minstrove
