#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

#include <memory>
#include <optional>

// A request as the test update server received it.
struct RecordedRequest
{
    QByteArray method;
    QByteArray target; // path and query, as sent
    QByteArray path;   // target without its query
    QList<QPair<QByteArray, QByteArray>> headers; // in the order sent, names as sent
    QByteArray body;
    bool overTls = false;
    qint64 receivedAtMs = 0; // steady clock, when the request head had arrived


    // First header of that name, compared without regard to case; null when absent.
    QByteArray header(const QByteArray &name) const;
    bool hasHeader(const QByteArray &name) const;
};

// One scripted answer of the test update server. Build one with a factory, then adjust it:
//   Response::status(503)
//   Response::ok(manifest).withHeader("Content-Type", "application/json")
//   Response::content(package)          // answers "Range: bytes=N-" with 206 and Content-Range
//   Response::ok(body).chunked(false).closeAfterBody()   // chunked, cut before the last chunk
//   Response::endless()                 // sends until the client closes the connection
class Response
{
public:
    static Response status(int code, const QByteArray &body = {});
    static Response ok(const QByteArray &body);
    static Response redirect(const QUrl &location, int code = 302);
    // Reads the request and never answers; the connection stays open until the client gives up.
    static Response stall();
    static Response content(const QByteArray &whole);
    // Status 200 and a body that never ends: the server keeps sending until the client closes the
    // connection.
    static Response endless();
    // The whole body, then the connection closes before the chunked coding's end: Qt reports
    // RemoteHostClosedError with every byte of the body read, and a Content-Length header equal to
    // the body's length when asked for. (A plain close after a Content-Length body is no error.)
    static Response closedAfterWholeBody(const QByteArray &body, bool withContentLength);

    Response &withHeader(const QByteArray &name, const QByteArray &value);
    // No Content-Length header; unless chunked, the body then ends with the connection.
    Response &withoutContentLength();
    // Advertises this Content-Length whatever the body's length.
    Response &withContentLength(qint64 advertised);
    // Chunked transfer coding; without the last (empty) chunk the body never ends properly.
    Response &chunked(bool withLastChunk = true);
    // Closes the connection right after the body, without announcing it. With a Content-Length
    // or chunked body Qt sees a complete reply and no error.
    Response &closeAfterBody();
    // Sends only the first bodyBytes bytes of the body, then closes the connection.
    Response &cutAfter(qint64 bodyBytes);
    // content(): answers a range request with 200 and the whole body.
    Response &ignoringRange();

private:
    friend class TestUpdateServerConnection;

    int m_code = 200;
    QList<QPair<QByteArray, QByteArray>> m_headers;
    QByteArray m_body;
    bool m_stall = false;
    bool m_endless = false;
    bool m_rangeAware = false;
    bool m_sendContentLength = true;
    qint64 m_advertisedLength = -1;
    bool m_chunked = false;
    bool m_lastChunk = true;
    bool m_closeAfterBody = false;
    qint64 m_cutAfter = -1;
};

// A scriptable HTTP and HTTPS server on 127.0.0.1 for the network tests. It runs on a thread of
// its own, so that the code under test may block its thread. All members may be called from any
// thread.
//
// Answers to a request for a path, first match wins: the responses queued for that path, then the
// responses queued for any path, then the route set for the path (repeated for every request),
// then 404.
class TestUpdateServer
{
public:
    TestUpdateServer();
    ~TestUpdateServer();
    TestUpdateServer(const TestUpdateServer &) = delete;
    TestUpdateServer &operator=(const TestUpdateServer &) = delete;

    // Listens for HTTP and HTTPS on 127.0.0.1; port 0 picks a free port. False with errorText()
    // when a port cannot be had or the test certificates cannot be made.
    bool start(quint16 httpPort = 0, quint16 httpsPort = 0);
    // HTTP alone, with no certificate to make (which takes a Linux program that a Windows test
    // process under wine cannot read from).
    bool startHttpOnly(quint16 httpPort = 0);
    QString errorText() const;
    // Why this system's tests have no HTTPS server, empty where they have one: under wine a Qt TLS
    // server fails, and the certificates are made by a Linux program whose output a wine process
    // never sees. start() then listens for HTTP alone.
    static QString httpsUnavailableReason();

    quint16 httpPort() const;
    quint16 httpsPort() const;
    QUrl httpUrl(const QString &path) const;
    QUrl httpsUrl(const QString &path) const;

    void setRoute(const QByteArray &path, const Response &response);
    void enqueue(const QByteArray &path, const Response &response);
    void enqueue(const Response &response);

    QList<RecordedRequest> requests() const;
    QList<RecordedRequest> requests(const QByteArray &path) const;
    // Milliseconds between the arrivals of consecutive requests.
    QList<qint64> requestGapsMs() const;
    // Waits until at least count requests have arrived; false on time-out.
    bool waitForRequests(int count, int timeoutMs) const;
    // For each endless answer whose connection has closed, the body bytes the server had sent.
    QList<qint64> endlessAnswersEnded() const;

    // The authority that signed the HTTPS certificate.
    QList<QSslCertificate> caCertificates() const;
    // Trusts that authority in this process's default TLS configuration.
    static void trustCaInDefaultConfiguration();

private:
    struct Script;
    class Thread;

    bool listen(quint16 httpPort, std::optional<quint16> httpsPort);

    std::unique_ptr<Script> m_script;
    std::unique_ptr<Thread> m_thread;
    QString m_errorText;
    quint16 m_httpPort = 0;
    quint16 m_httpsPort = 0;
};
