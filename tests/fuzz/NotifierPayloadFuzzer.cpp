// One notifier payload as Minstrove reads it from the pipe. A notice that comes out has at least
// one text, both trimmed, and reads back the same from a payload that carries exactly those texts.

#include "FuzzCheck.h"
#include "QtFuzzSupport.h"

#include "notifier/NoticePayload.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstddef>
#include <cstdint>
#include <optional>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    createFuzzApplication(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    const std::optional<Minstrove::Notice> notice = Minstrove::noticeFromPayload(bytes);
    if (!notice)
        return 0;
    FUZZ_CHECK(!notice->title.isEmpty() || !notice->message.isEmpty());
    FUZZ_CHECK(notice->title == notice->title.trimmed());
    FUZZ_CHECK(notice->message == notice->message.trimmed());

    QJsonObject again;
    again.insert(QStringLiteral("type"), QStringLiteral("info"));
    again.insert(QStringLiteral("title"), notice->title);
    again.insert(QStringLiteral("message"), notice->message);
    again.insert(QStringLiteral("session_id"), 1);
    const std::optional<Minstrove::Notice> reread =
        Minstrove::noticeFromPayload(QJsonDocument(again).toJson(QJsonDocument::Compact));
    FUZZ_CHECK(reread && reread->title == notice->title && reread->message == notice->message);
    return 0;
}
