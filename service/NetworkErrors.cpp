/*
 * Classifies finished replies for the retry decision in HttpTransfer::judge(). That method first
 * asks whether a reply cut off by the server is whole, then reads the error, with a time-out told
 * apart from a cancel, and finally looks up whether another attempt makes sense. The functions
 * depend only on their arguments.
 */
#include "service/NetworkErrors.h"

namespace UpdateCore {

bool isNonRetryableNetworkError(QNetworkReply::NetworkError error)
{
    switch (error) {
    case QNetworkReply::OperationCanceledError:
    case QNetworkReply::SslHandshakeFailedError:
    case QNetworkReply::BackgroundRequestNotAllowedError:
    case QNetworkReply::TooManyRedirectsError:
    case QNetworkReply::InsecureRedirectError:
    case QNetworkReply::ProxyAuthenticationRequiredError:
    case QNetworkReply::ContentAccessDenied:
    case QNetworkReply::ContentOperationNotPermittedError:
    case QNetworkReply::ContentNotFoundError:
    case QNetworkReply::AuthenticationRequiredError:
    case QNetworkReply::ContentReSendError:
    case QNetworkReply::UnknownContentError:
    case QNetworkReply::ProtocolInvalidOperationError:
    case QNetworkReply::ProtocolFailure:
        return true;
    // Everything unlisted is retried, including time-outs, closed connections and 5xx answers.
    default:
        return false;
    }
}

QNetworkReply::NetworkError transferError(const QNetworkReply &reply)
{
    const QNetworkReply::NetworkError error = reply.error();
    return error == QNetworkReply::OperationCanceledError ? QNetworkReply::TimeoutError : error;
}

QString transferErrorString(const QNetworkReply &reply)
{
    if (reply.error() != QNetworkReply::OperationCanceledError)
        return reply.errorString();
    return QStringLiteral("Network transfer timed out: no data for %1 ms").arg(reply.request().transferTimeout());
}

bool hasSuccessStatus(const QNetworkReply &reply)
{
    // Without a status the attribute is an invalid QVariant, which toInt() turns into 0.
    const int status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    return status == 0 || (status >= 200 && status <= 299);
}

bool isCompletedAfterRemoteClose(const QNetworkReply &reply, qint64 receivedBytes, qint64 expectedBytes)
{
    // With 1000 bytes expected, 1000 received pass and 999 do not; an expected size of -1 or 0
    // proves nothing.
    return reply.error() == QNetworkReply::RemoteHostClosedError && hasSuccessStatus(reply) && expectedBytes > 0
        && receivedBytes == expectedBytes;
}

} // namespace UpdateCore
