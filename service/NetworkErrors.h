#pragma once

#include <QNetworkReply>

namespace UpdateCore {

// Errors after which another attempt cannot succeed (refused redirects, TLS failures, 4xx answers,
// cancellation). The manifest fetch and the package downloader both give up at once on them.
bool isNonRetryableNetworkError(QNetworkReply::NetworkError error);

// Qt 6.4 ends a reply whose transfer time-out ran out as cancelled. A finished reply that its
// caller never aborted was cancelled by nothing else, so these report it as the time-out it is
// (TimeoutError, retried) and pass every other reply's error through.
QNetworkReply::NetworkError transferError(const QNetworkReply &reply);
QString transferErrorString(const QNetworkReply &reply);

// The reply's HTTP status, if it has one yet, is a success (2xx): its body is the content asked
// for, not an error page.
bool hasSuccessStatus(const QNetworkReply &reply);

// A reply whose connection the server closed abruptly still counts as complete when its HTTP
// status (if any) is a success and the bytes received prove it whole: expectedBytes (the
// advertised Content-Length, or the size the manifest promises; -1 when unknown) is above 0 and
// equals receivedBytes.
bool isCompletedAfterRemoteClose(const QNetworkReply &reply, qint64 receivedBytes, qint64 expectedBytes);

} // namespace UpdateCore
