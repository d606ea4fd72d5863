#include "service/HttpTransfer.h"

#include "core/UpdateLogger.h"
#include "service/ArchKey.h"
#include "service/NetworkErrors.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>

namespace UpdateCore {

HttpTransfer::HttpTransfer(QNetworkAccessManager &manager, const TransferSettings &settings)
    : m_manager(manager)
    , m_settings(settings)
{
}

AttemptResult HttpTransfer::run(const std::function<AttemptResult(int number)> &attempt)
{
    for (int number = 1;; ++number) {
        AttemptResult result = attempt(number);
        if (result.kind != AttemptResult::Retry)
            return result;
        if (number >= m_settings.attempts) {
            result.kind = AttemptResult::GiveUp;
            return result;
        }
        UpdateLogger::log(m_settings.retryLine.arg(number).arg(m_settings.attempts).arg(result.text));
        // The next attempt opens a fresh connection.
        m_manager.clearConnectionCache();
        QThread::msleep(m_settings.retryPausesMs.value(number - 1));
    }
}

std::unique_ptr<HttpExchange> HttpTransfer::get(const QUrl &url, const RawHeaders &extraHeaders,
                                                const DataHandler &onData, const ProgressHandler &onProgress)
{
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::UserAgentHeader, m_settings.userAgent);
    request.setTransferTimeout(m_settings.transferTimeoutMs);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setRawHeader("Accept-Encoding", "identity");
    request.setRawHeader("X-Client-Platform", "windows");
    request.setRawHeader("X-Client-Arch", clientArchHeader());
    for (const auto &header : extraHeaders)
        request.setRawHeader(header.first, header.second);

    auto exchange = std::make_unique<HttpExchange>(m_manager.get(request));
    HttpExchange *const current = exchange.get();
    QNetworkReply &reply = current->reply();
    // Unbounded, Qt's network thread reads the socket as fast as the server sends and the whole
    // body can pile up in memory before the handler gets to it.
    reply.setReadBufferSize(m_settings.readBufferBytes);

    QObject handlers; // the connections end with this wait
    QObject::connect(&reply, &QNetworkReply::readyRead, &handlers, [current, &onData] {
        if (!onData(current->reply()))
            current->cancel();
    });
    if (onProgress) {
        QObject::connect(&reply, &QNetworkReply::downloadProgress, &handlers,
                         [&onProgress](qint64 bytesReceived, qint64) { onProgress(bytesReceived); });
    }
    QEventLoop loop;
    QObject::connect(&reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    if (!reply.isFinished())
        loop.exec();

    // A quit of the application ends the loop with the transfer still running; what has arrived
    // by then is incomplete, so the transfer is cancelled.
    if (!reply.isFinished())
        current->cancel();
    return exchange;
}

AttemptResult HttpTransfer::judge(const HttpExchange &exchange, qint64 receivedBytes, qint64 expectedBytes) const
{
    const QNetworkReply &reply = exchange.reply();
    if (reply.error() == QNetworkReply::NoError)
        return {AttemptResult::Done, {}};
    if (isCompletedAfterRemoteClose(reply, receivedBytes, expectedBytes)) {
        UpdateLogger::log(m_settings.completedAfterCloseLine);
        return {AttemptResult::Done, {}};
    }
    // Only a cancel of this side is one; any other is Qt's transfer time-out.
    const QNetworkReply::NetworkError error = exchange.cancelled() ? reply.error() : transferError(reply);
    const QString text = exchange.cancelled() ? reply.errorString() : transferErrorString(reply);
    return {isNonRetryableNetworkError(error) ? AttemptResult::GiveUp : AttemptResult::Retry, text};
}

} // namespace UpdateCore
