#pragma once

#include <QNetworkReply>

namespace UpdateCore {

// Errors after which another attempt cannot succeed (refused redirects, TLS failures, 4xx answers,
// cancellation). The manifest fetch and the package downloader both give up at once on them.
bool isNonRetryableNetworkError(QNetworkReply::NetworkError error);

} // namespace UpdateCore
