#pragma once

class QNetworkReply;

namespace UpdateCore {

// One GET in flight, then finished. Owns its reply, which it schedules for deletion.
class HttpExchange
{
public:
    explicit HttpExchange(QNetworkReply *reply);
    ~HttpExchange();
    HttpExchange(const HttpExchange &) = delete;
    HttpExchange &operator=(const HttpExchange &) = delete;

    QNetworkReply &reply() const { return *m_reply; }
    // Ended by this side (a handler's refusal, a quit of the application), not by the network.
    bool cancelled() const { return m_cancelled; }
    void cancel();

private:
    QNetworkReply *m_reply;
    bool m_cancelled = false;
};

} // namespace UpdateCore
