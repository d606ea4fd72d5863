#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace Minstrove {

// What Minstrove shows of one notifier payload.
struct Notice {
    QString title;
    QString message;
};

// Reads one payload as Halcyra writes it: a JSON object whose "title" and "message" texts are taken
// trimmed ("type" and "session_id" are not read). Nothing when the bytes are not a JSON object, or
// when both texts are empty.
std::optional<Notice> noticeFromPayload(const QByteArray &bytes);

} // namespace Minstrove
