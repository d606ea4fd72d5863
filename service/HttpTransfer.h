#pragma once

#include "service/HttpExchange.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

class QNetworkAccessManager;

namespace UpdateCore {

// What sets one kind of transfer apart; the manifest fetch and the package download each pass
// their own.
struct TransferSettings
{
    QByteArray userAgent;
    int transferTimeoutMs = 0;
    int attempts = 1;
    QList<unsigned long> retryPausesMs; // after attempt 1, 2, ...: one fewer than attempts
    // How far Qt may read ahead of the data handler: the bound of the memory a transfer holds.
    qint64 readBufferBytes = 0;
    QString retryLine;               // %1 attempt, %2 attempts, %3 reason
    QString completedAfterCloseLine; // logged when a reply cut by the server is proven whole
};

// How one attempt ended, as the retry loop sees it.
struct AttemptResult
{
    enum Kind { Done, Retry, GiveUp };
    Kind kind = Done;
    QString text; // Retry: the reason for the retry line; GiveUp: the error text
};

// The road that the manifest fetch and the package download share: GET requests with the client
// headers, a bounded read-ahead, the retry loop with its pauses and fresh connections, and the
// rule that a reply which the server cut off still counts when it is proven whole.
class HttpTransfer
{
public:
    using RawHeaders = QList<QPair<QByteArray, QByteArray>>;
    // Takes what the reply holds; false cancels the transfer.
    using DataHandler = std::function<bool(QNetworkReply &reply)>;
    using ProgressHandler = std::function<void(qint64 bytesReceived)>;

    HttpTransfer(QNetworkAccessManager &manager, const TransferSettings &settings);

    int attempts() const { return m_settings.attempts; }

    // Runs attempt(1), attempt(2), ... until one is done or gives up. Before each further attempt:
    // the retry line, a fresh connection and the pause. A retry asked for at the last attempt
    // gives up with its reason.
    AttemptResult run(const std::function<AttemptResult(int number)> &attempt);

    // Sends a GET of url with the client headers and extraHeaders and waits until it ends, handing
    // every arrival to onData at once. A quit of the application ends the wait; the transfer is
    // then cancelled.
    std::unique_ptr<HttpExchange> get(const QUrl &url, const RawHeaders &extraHeaders, const DataHandler &onData,
                                      const ProgressHandler &onProgress = {});

    // The verdict on a finished exchange: done without error, or when the server closed the
    // connection after receivedBytes equal to the expectedBytes it promised (-1: unknown); else a
    // retry, or giving up on an error that another attempt cannot mend.
    AttemptResult judge(const HttpExchange &exchange, qint64 receivedBytes, qint64 expectedBytes) const;

private:
    QNetworkAccessManager &m_manager;
    TransferSettings m_settings;
};

} // namespace UpdateCore
