/*
 * Holds one network reply for its lifetime and remembers whether this side aborted it.
 */
#include "service/HttpExchange.h"

#include <QNetworkReply>

namespace UpdateCore {

HttpExchange::HttpExchange(QNetworkReply *reply)
    : m_reply(reply)
{
}

HttpExchange::~HttpExchange()
{
    m_reply->deleteLater();
}

void HttpExchange::cancel()
{
    // Set before abort(), which can emit finished() synchronously, so its handlers already see the
    // cancellation.
    m_cancelled = true;
    m_reply->abort();
}

} // namespace UpdateCore
