/*
 * Answers HTTP and HTTPS requests on the loopback address with scripted responses and records what
 * arrived. A worker thread owns the listeners and connections and runs their event loop, while the
 * test thread fills a Script with routes and queued answers and reads the records back. The Script
 * is shared by both threads and guarded by its mutex. Each connection cuts requests out of its
 * buffer, asks the Script for a Response and writes it with the framing, cuts or silence that the
 * Response describes. Start the server before building URLs, since the ports are known only once
 * it listens.
 */
#include "support/TestUpdateServer.h"

#include "support/TestCertificateAuthority.h"

#include <QDeadlineTimer>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QWaitCondition>

#include <chrono>
#include <functional>

// Names compare without regard to case and the first match wins. An absent header and an empty one
// both give an empty value; hasHeader() tells them apart.
QByteArray RecordedRequest::header(const QByteArray &name) const
{
    for (const auto &entry : headers) {
        if (entry.first.compare(name, Qt::CaseInsensitive) == 0)
            return entry.second;
    }
    return {};
}

bool RecordedRequest::hasHeader(const QByteArray &name) const
{
    for (const auto &entry : headers) {
        if (entry.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

Response Response::status(int code, const QByteArray &body)
{
    Response response;
    response.m_code = code;
    response.m_body = body;
    return response;
}

Response Response::ok(const QByteArray &body)
{
    return status(200, body);
}

Response Response::redirect(const QUrl &location, int code)
{
    return status(code).withHeader("Location", location.toEncoded());
}

Response Response::stall()
{
    Response response;
    response.m_stall = true;
    return response;
}

// The range is applied when the answer is written, by applyRange(), which turns the 200 into a 206
// or 416 if the request asks for it.
Response Response::content(const QByteArray &whole)
{
    Response response = ok(whole);
    response.m_rangeAware = true;
    return response;
}

Response Response::endless()
{
    Response response = ok({});
    response.m_endless = true;
    return response;
}

// Sends the body as one complete chunk but closes without the final zero-length chunk. For "hello"
// the client gets "5", the five bytes and a line end, then the close. With withContentLength the
// head carries both Content-Length and Transfer-Encoding.
Response Response::closedAfterWholeBody(const QByteArray &body, bool withContentLength)
{
    Response response = ok(body).chunked(false);
    if (withContentLength)
        response.withContentLength(body.size());
    return response;
}

// Appends without replacing, so a name given twice is sent twice.
Response &Response::withHeader(const QByteArray &name, const QByteArray &value)
{
    m_headers.append({name, value});
    return *this;
}

Response &Response::withoutContentLength()
{
    m_sendContentLength = false;
    return *this;
}

// The advertised length may differ from the body's real size, which lets a test promise more or
// less than is sent. A negative value falls back to the real size.
Response &Response::withContentLength(qint64 advertised)
{
    m_sendContentLength = true;
    m_advertisedLength = advertised;
    return *this;
}

// Content-Length is dropped unless a length was set explicitly, so withContentLength() has the
// same effect before and after this call.
Response &Response::chunked(bool withLastChunk)
{
    m_chunked = true;
    m_lastChunk = withLastChunk;
    if (m_advertisedLength < 0)
        m_sendContentLength = false;
    return *this;
}

Response &Response::closeAfterBody()
{
    m_closeAfterBody = true;
    return *this;
}

// Takes effect only when the limit is below the size of the body that is sent, after any range has
// been applied. A limit equal to that size cuts nothing.
Response &Response::cutAfter(qint64 bodyBytes)
{
    m_cutAfter = bodyBytes;
    return *this;
}

Response &Response::ignoringRange()
{
    m_rangeAware = false;
    return *this;
}

namespace {

QByteArray reasonPhrase(int code)
{
    static const QHash<int, QByteArray> Phrases = {
        {200, "OK"}, {204, "No Content"}, {206, "Partial Content"}, {301, "Moved Permanently"},
        {302, "Found"}, {303, "See Other"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
        {400, "Bad Request"}, {401, "Unauthorized"}, {403, "Forbidden"}, {404, "Not Found"},
        {409, "Conflict"}, {410, "Gone"}, {416, "Range Not Satisfiable"},
        {500, "Internal Server Error"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
    };
    // A code outside the table still needs some phrase for its status line.
    return Phrases.value(code, "Status");
}

// "bytes=N-" or "bytes=N-M"; false for anything else.
bool parseRange(const QByteArray &value, qint64 *first, qint64 *last)
{
    const QByteArray prefix = "bytes=";
    if (!value.startsWith(prefix))
        return false;
    // Only a single range with a start gets through. "bytes=0-99,200-299" splits into three parts
    // and fails here; "bytes=-500" splits into two, but its empty start fails the number check
    // below.
    const QList<QByteArray> bounds = value.mid(prefix.size()).split('-');
    if (bounds.size() != 2)
        return false;
    bool ok = false;
    *first = bounds.at(0).trimmed().toLongLong(&ok);
    if (!ok || *first < 0)
        return false;
    *last = -1;
    // An empty end, as in "bytes=100-", leaves -1, which applyRange() reads as up to the last
    // byte.
    if (!bounds.at(1).trimmed().isEmpty()) {
        *last = bounds.at(1).trimmed().toLongLong(&ok);
        if (!ok || *last < *first)
            return false;
    }
    return true;
}

// Hands out its connections as QSslSocket objects with the handshake already begun, so the
// connection class can treat them like plain sockets and sees decrypted data. It relies on start()
// having checked that the shared certificates are valid.
class TlsServer : public QTcpServer
{
protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto *socket = new QSslSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        const TestCertificateAuthority &authority = TestCertificateAuthority::shared();
        socket->setLocalCertificate(authority.serverCertificate());
        socket->setPrivateKey(authority.serverKey());
        // The server asks the client for no certificate.
        socket->setPeerVerifyMode(QSslSocket::VerifyNone);
        socket->startServerEncryption();
        addPendingConnection(socket);
    }
};

} // namespace

using Answerer = std::function<Response(const RecordedRequest &)>;
using EndlessRecorder = std::function<void(qint64 bodyBytes)>;

// One client connection: parses requests as they arrive and writes the scripted answers.
class TestUpdateServerConnection : public QObject
{
public:
    // The connection becomes the socket's parent, so deleting the connection deletes the socket
    // too.
    TestUpdateServerConnection(QTcpSocket *socket, bool overTls, Answerer answerer, EndlessRecorder recorder,
                               QObject *parent)
        : QObject(parent)
        , m_socket(socket)
        , m_overTls(overTls)
        , m_answerer(std::move(answerer))
        , m_endlessRecorder(std::move(recorder))
    {
        socket->setParent(this);
        connect(socket, &QTcpSocket::readyRead, this, &TestUpdateServerConnection::readRequests);
        // Deletion is deferred because this runs inside a signal of the socket, which is a child
        // of the object being deleted. The count of an endless answer is reported first, as it is
        // lost with the object.
        connect(socket, &QTcpSocket::disconnected, this, [this] {
            if (m_endlessSent >= 0)
                m_endlessRecorder(m_endlessSent);
            deleteLater();
        });
    }

private:
    // Runs on each arrival of data. An incomplete request stays in m_buffer until more comes, and
    // several requests that arrive together are answered one after the other.
    void readRequests()
    {
        m_buffer.append(m_socket->readAll());
        while (!m_finished) {
            const qsizetype headEnd = m_buffer.indexOf("\r\n\r\n");
            if (headEnd < 0)
                return;
            RecordedRequest request;
            request.overTls = m_overTls;
            request.receivedAtMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now().time_since_epoch())
                                       .count();
            const QList<QByteArray> lines = m_buffer.left(headEnd).split('\n');
            // value() yields an empty entry where a part is missing, so a malformed request line
            // gives empty fields instead of an out-of-range access.
            const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
            request.method = requestLine.value(0);
            request.target = requestLine.value(1);
            // Routes and queues are looked up without the query: "/a?b=1" is matched as "/a",
            // while target keeps the whole text.
            request.path = request.target.left(request.target.indexOf('?') < 0
                                                   ? request.target.size()
                                                   : request.target.indexOf('?'));
            for (qsizetype i = 1; i < lines.size(); ++i) {
                const QByteArray line = lines.at(i).trimmed();
                const qsizetype colon = line.indexOf(':');
                if (colon > 0)
                    request.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
            }
            // A missing Content-Length converts to 0, so such a request counts as having no body.
            const qint64 bodyLength = request.header("Content-Length").toLongLong();
            // The 4 is the blank line after the head. With a head of 100 bytes and a body of 20,
            // the buffer must hold 124; until then nothing is removed and the head is parsed
            // afresh next time. The recorded time is therefore that of the complete request.
            if (m_buffer.size() < headEnd + 4 + bodyLength)
                return;
            request.body = m_buffer.mid(headEnd + 4, bodyLength);
            // Leaves the buffer at the start of the next request, if one has already arrived.
            m_buffer.remove(0, headEnd + 4 + bodyLength);
            answer(request, m_answerer(request));
        }
    }

    // Builds the whole message in memory and writes it at once. The response is a copy, so
    // applying a range to it does not change the stored route.
    void answer(const RecordedRequest &request, Response response)
    {
        if (response.m_stall) {
            // Keep the connection open and silent; later requests on it go unanswered too.
            m_finished = true;
            return;
        }
        if (response.m_endless) {
            startEndlessBody();
            return;
        }
        if (response.m_rangeAware)
            applyRange(request, &response);

        QByteArray body = response.m_body;
        // A limit at or beyond the end is no cut, and the connection may then stay open.
        const bool cut = response.m_cutAfter >= 0 && response.m_cutAfter < body.size();
        QByteArray message = "HTTP/1.1 " + QByteArray::number(response.m_code) + ' '
                             + reasonPhrase(response.m_code) + "\r\n";
        for (const auto &entry : response.m_headers)
            message += entry.first + ": " + entry.second + "\r\n";
        if (response.m_sendContentLength) {
            const qint64 length = response.m_advertisedLength >= 0 ? response.m_advertisedLength : body.size();
            message += "Content-Length: " + QByteArray::number(length) + "\r\n";
        }
        if (response.m_chunked)
            message += "Transfer-Encoding: chunked\r\n";
        message += "\r\n";

        // The chunk size is that of the full body even when it is cut. A body of 26 bytes cut
        // after 10 announces "1a" and delivers 10 bytes, so the client sees the chunk break off.
        if (response.m_chunked && !body.isEmpty())
            message += QByteArray::number(body.size(), 16) + "\r\n";
        message += cut ? body.left(response.m_cutAfter) : body;
        if (response.m_chunked && !cut) {
            if (!body.isEmpty())
                message += "\r\n";
            if (response.m_lastChunk)
                message += "0\r\n\r\n";
        }
        m_socket->write(message);

        // With neither a length nor chunks, closing the connection is the only sign that the body
        // has ended.
        const bool closeDelimited = !response.m_sendContentLength && !response.m_chunked;
        if (cut || response.m_closeAfterBody || closeDelimited
            || (response.m_chunked && !response.m_lastChunk)) {
            // Ends the loop in readRequests(), so requests already buffered get no answer.
            // disconnectFromHost() still sends the pending bytes before it closes.
            m_finished = true;
            m_socket->disconnectFromHost();
        }
    }

    // A close-delimited body, topped up whenever the socket has sent most of what it holds.
    void startEndlessBody()
    {
        m_finished = true;
        // Leaving -1 marks the connection as endless, so that its end is reported even if no block
        // was written.
        m_endlessSent = 0;
        // Opens a JSON string that is never closed, so however much is read, the body is not a
        // complete document. These bytes are not part of m_endlessSent.
        m_socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"padding\":\"");
        connect(m_socket, &QTcpSocket::bytesWritten, this, &TestUpdateServerConnection::topUpEndlessBody);
        if (auto *tls = qobject_cast<QSslSocket *>(m_socket))
            connect(tls, &QSslSocket::encryptedBytesWritten, this, &TestUpdateServerConnection::topUpEndlessBody);
        // The first blocks are written directly; after that the signals of sent bytes keep the
        // body going.
        topUpEndlessBody();
    }

    // Over TLS a write is encrypted at once, so what waits is the encrypted bytes.
    qint64 unsentBytes() const
    {
        const auto *tls = qobject_cast<const QSslSocket *>(m_socket);
        return m_socket->bytesToWrite() + (tls ? tls->encryptedBytesToWrite() : 0);
    }

    // Keeps about 64 KiB waiting (four blocks of 16 KiB). Without that limit the loop would fill
    // memory for a client that reads slowly or not at all. The count covers blocks handed to the
    // socket, which may be more than the client received.
    void topUpEndlessBody()
    {
        const QByteArray block(16 * 1024, 'x');
        while (m_socket->state() == QAbstractSocket::ConnectedState && unsentBytes() < 4 * block.size()) {
            m_socket->write(block);
            m_endlessSent += block.size();
        }
    }

    // Rewrites the response in place for the Range header of the request. Without a header that
    // parseRange() accepts, the status and the whole body stay as they are.
    static void applyRange(const RecordedRequest &request, Response *response)
    {
        response->withHeader("Accept-Ranges", "bytes");
        const QByteArray whole = response->m_body;
        qint64 first = 0;
        qint64 last = -1;
        if (!request.hasHeader("Range") || !parseRange(request.header("Range"), &first, &last))
            return;
        const QByteArray total = QByteArray::number(whole.size());
        if (first >= whole.size()) {
            response->m_code = 416;
            response->m_body.clear();
            response->withHeader("Content-Range", "bytes */" + total);
            return;
        }
        // An end that is open or too large is moved to the last byte. With 10 bytes, both
        // "bytes=4-" and "bytes=4-99" give last = 9, a body of 6 bytes and "bytes 4-9/10".
        if (last < 0 || last >= whole.size())
            last = whole.size() - 1;
        response->m_code = 206;
        response->m_body = whole.mid(first, last - first + 1);
        const QByteArray range = "bytes " + QByteArray::number(first) + '-' + QByteArray::number(last) + '/' + total;
        response->withHeader("Content-Range", range);
    }

    QTcpSocket *m_socket;
    bool m_overTls;
    Answerer m_answerer;
    EndlessRecorder m_endlessRecorder;
    qint64 m_endlessSent = -1; // -1: no endless answer on this connection
    QByteArray m_buffer;
    // Once set, no further request on this connection is answered, whether it was closed or left
    // open in silence.
    bool m_finished = false;
};

// The state shared by the test thread and the server thread. Hold the mutex for every access to
// the containers; the wait condition belongs to that mutex.
struct TestUpdateServer::Script
{
    mutable QMutex mutex;
    mutable QWaitCondition requestArrived;
    QHash<QByteArray, QList<Response>> queuedByPath;
    QList<Response> queuedForAnyPath;
    QHash<QByteArray, Response> routes;
    QList<RecordedRequest> requests;
    QList<qint64> endlessAnswersEnded;

    void recordEndlessAnswerEnded(qint64 bodyBytes)
    {
        QMutexLocker locker(&mutex);
        endlessAnswersEnded.append(bodyBytes);
    }

    // Picks an answer in a fixed order: the queue of the path, the queue for any path, the route,
    // then 404. A queued answer is used once, a route again and again, so a test can queue two
    // failures in front of a lasting success.
    Response answer(const RecordedRequest &request)
    {
        QMutexLocker locker(&mutex);
        // Recorded before an answer is chosen, so a test woken by waitForRequests() may run before
        // the client has its answer.
        requests.append(request);
        requestArrived.wakeAll();
        QList<Response> &queue = queuedByPath[request.path];
        if (!queue.isEmpty())
            return queue.takeFirst();
        if (!queuedForAnyPath.isEmpty())
            return queuedForAnyPath.takeFirst();
        const auto route = routes.constFind(request.path);
        if (route != routes.constEnd())
            return *route;
        return Response::status(404, "not found");
    }
};

// Owns the listening sockets and every connection; all of them live and die in run().
class TestUpdateServer::Thread : public QThread
{
public:
    // No HTTPS port means no HTTPS listener, whereas port 0 asks the system for a free one.
    Thread(Script *script, quint16 httpPort, std::optional<quint16> httpsPort)
        : m_script(script)
        , m_httpPort(httpPort)
        , m_withHttps(httpsPort.has_value())
        , m_httpsPort(httpsPort.value_or(0))
    {
    }

    // Blocks until run() has tried to listen; returns its error text, empty on success.
    QString waitUntilListening(quint16 *httpPort, quint16 *httpsPort)
    {
        QMutexLocker locker(&m_mutex);
        // The flag covers both a run() that was finished before this wait began and a wakeup
        // without cause.
        while (!m_listenTried)
            m_listening.wait(&m_mutex);
        *httpPort = m_httpPort;
        *httpsPort = m_httpsPort;
        return m_errorText;
    }

protected:
    void run() override
    {
        // Created here and not as members, so that they belong to this thread and its event loop
        // delivers their signals. The connections are declared after the listeners and so are
        // destroyed before them.
        QTcpServer http;
        TlsServer https;
        QObject connections;
        QString error;
        // Listens on the loopback address only, out of reach of other machines.
        if (!http.listen(QHostAddress::LocalHost, m_httpPort))
            error = QStringLiteral("cannot listen for HTTP: %1").arg(http.errorString());
        else if (m_withHttps && !https.listen(QHostAddress::LocalHost, m_httpsPort))
            error = QStringLiteral("cannot listen for HTTPS: %1").arg(https.errorString());

        const Answerer answerer = [this](const RecordedRequest &request) { return m_script->answer(request); };
        const EndlessRecorder recorder = [this](qint64 bodyBytes) { m_script->recordEndlessAnswerEnded(bodyBytes); };
        QObject::connect(&http, &QTcpServer::pendingConnectionAvailable, [&] {
            // One signal may stand for several waiting connections, so the queue is emptied each
            // time.
            while (QTcpSocket *socket = http.nextPendingConnection())
                new TestUpdateServerConnection(socket, false, answerer, recorder, &connections);
        });
        QObject::connect(&https, &QTcpServer::pendingConnectionAvailable, [&] {
            while (QTcpSocket *socket = https.nextPendingConnection())
                new TestUpdateServerConnection(socket, true, answerer, recorder, &connections);
        });
        {
            // The ports are read back after listening, which replaces a requested 0 by the real
            // number. A listener that was not started reports 0.
            QMutexLocker locker(&m_mutex);
            m_httpPort = http.serverPort();
            m_httpsPort = https.serverPort();
            m_errorText = error;
            // Set after a failure as well, or the thread that started the server would wait
            // forever.
            m_listenTried = true;
            m_listening.wakeAll();
        }
        // On an error run() returns at once and the listeners go with it.
        if (error.isEmpty())
            exec();
    }

private:
    Script *m_script;
    QMutex m_mutex;
    QWaitCondition m_listening;
    bool m_listenTried = false;
    quint16 m_httpPort;
    bool m_withHttps;
    quint16 m_httpsPort;
    QString m_errorText;
};

TestUpdateServer::TestUpdateServer()
    : m_script(std::make_unique<Script>())
{
}

// The thread uses the Script through a plain pointer, so it has to be finished before the members
// are destroyed.
TestUpdateServer::~TestUpdateServer()
{
    if (m_thread) {
        m_thread->quit();
        m_thread->wait();
    }
}

QString TestUpdateServer::httpsUnavailableReason()
{
#ifdef _WIN32
    return QStringLiteral("no HTTPS test server under wine: a Qt TLS server fails there, and the test "
                          "certificates come from the Linux openssl, whose output a wine process never reads");
#else
    return {};
#endif
}

// Where HTTPS is unavailable this starts plain HTTP and can still return true; httpsPort() is then
// 0. Tests that need HTTPS have to ask httpsUnavailableReason() first.
bool TestUpdateServer::start(quint16 httpPort, quint16 httpsPort)
{
    if (!httpsUnavailableReason().isEmpty())
        return startHttpOnly(httpPort);
    if (m_thread) {
        m_errorText = QStringLiteral("the server is already started");
        return false;
    }
    if (!QSslSocket::supportsSsl()) {
        m_errorText = QStringLiteral("Qt has no TLS backend");
        return false;
    }
    // Makes the certificates before the thread starts, so that a failure of openssl is reported
    // here and not as a failed handshake later.
    const TestCertificateAuthority &authority = TestCertificateAuthority::shared();
    if (!authority.isValid()) {
        m_errorText = authority.errorText();
        return false;
    }
    return listen(httpPort, httpsPort);
}

bool TestUpdateServer::startHttpOnly(quint16 httpPort)
{
    if (m_thread) {
        m_errorText = QStringLiteral("the server is already started");
        return false;
    }
    return listen(httpPort, std::nullopt);
}

// Returns only after the thread has tried to listen, so on success the ports are final and a
// client can connect straight away.
bool TestUpdateServer::listen(quint16 httpPort, std::optional<quint16> httpsPort)
{
    m_thread = std::make_unique<Thread>(m_script.get(), httpPort, httpsPort);
    m_thread->start();
    m_errorText = m_thread->waitUntilListening(&m_httpPort, &m_httpsPort);
    return m_errorText.isEmpty();
}

QString TestUpdateServer::errorText() const
{
    return m_errorText;
}

quint16 TestUpdateServer::httpPort() const
{
    return m_httpPort;
}

quint16 TestUpdateServer::httpsPort() const
{
    return m_httpsPort;
}

// The path has to begin with a slash, as it directly follows the port number.
QUrl TestUpdateServer::httpUrl(const QString &path) const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_httpPort).arg(path));
}

QUrl TestUpdateServer::httpsUrl(const QString &path) const
{
    return QUrl(QStringLiteral("https://127.0.0.1:%1%2").arg(m_httpsPort).arg(path));
}

// A later route for the same path replaces the earlier one; answers queued for it still go first.
void TestUpdateServer::setRoute(const QByteArray &path, const Response &response)
{
    QMutexLocker locker(&m_script->mutex);
    m_script->routes.insert(path, response);
}

void TestUpdateServer::enqueue(const QByteArray &path, const Response &response)
{
    QMutexLocker locker(&m_script->mutex);
    m_script->queuedByPath[path].append(response);
}

void TestUpdateServer::enqueue(const Response &response)
{
    QMutexLocker locker(&m_script->mutex);
    m_script->queuedForAnyPath.append(response);
}

// Returns a copy made under the lock, which does not follow requests that arrive later.
QList<RecordedRequest> TestUpdateServer::requests() const
{
    QMutexLocker locker(&m_script->mutex);
    return m_script->requests;
}

// Measures from each request to the next over all paths, so n requests give n - 1 gaps: arrivals
// at 1000, 1250 and 1900 ms give 250 and 650. Fewer than two requests give an empty list.
QList<qint64> TestUpdateServer::requestGapsMs() const
{
    const QList<RecordedRequest> received = requests();
    QList<qint64> gaps;
    for (qsizetype i = 1; i < received.size(); ++i)
        gaps.append(received.at(i).receivedAtMs - received.at(i - 1).receivedAtMs);
    return gaps;
}

QList<RecordedRequest> TestUpdateServer::requests(const QByteArray &path) const
{
    QList<RecordedRequest> matching;
    for (const RecordedRequest &request : requests()) {
        if (request.path == path)
            matching.append(request);
    }
    return matching;
}

// Counts all requests since the server was created, not just those that arrive during the call.
bool TestUpdateServer::waitForRequests(int count, int timeoutMs) const
{
    // One deadline for the whole wait, so requests that arrive short of the count do not extend
    // it.
    QDeadlineTimer deadline(timeoutMs);
    QMutexLocker locker(&m_script->mutex);
    while (m_script->requests.size() < count) {
        // The wait releases the mutex, which lets the server record. After a timeout the count is
        // checked once more, as the last request may have come in just then.
        if (!m_script->requestArrived.wait(&m_script->mutex, deadline))
            return m_script->requests.size() >= count;
    }
    return true;
}

// An answer appears here once its connection has ended, with the padding bytes handed to the
// socket; one still running is not listed.
QList<qint64> TestUpdateServer::endlessAnswersEnded() const
{
    QMutexLocker locker(&m_script->mutex);
    return m_script->endlessAnswersEnded;
}

QList<QSslCertificate> TestUpdateServer::caCertificates() const
{
    return {TestCertificateAuthority::shared().caCertificate()};
}

void TestUpdateServer::trustCaInDefaultConfiguration()
{
    // Returns before shared() is called, so openssl is not run where there is no HTTPS.
    if (!httpsUnavailableReason().isEmpty())
        return;
    TestCertificateAuthority::shared().trustInDefaultConfiguration();
}
