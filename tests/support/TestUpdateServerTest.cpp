/*
 * Drives a scripted local HTTP and HTTPS server with Qt's own network client and checks both ends:
 * the reply the client gets and the requests the server recorded. The fixture starts one server
 * for each test. A test scripts its answers first, then fetches, because a path with nothing
 * scripted gets 404. The fetch spins an event loop on the test's thread while the server answers
 * from its own, and hands back a copied snapshot to compare. The cases that need TLS begin with
 * the skip macro.
 */
#include "support/TestUpdateServer.h"

#include "support/TestHttps.h"

#include "support/WaitUntil.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslConfiguration>

#include <gtest/gtest.h>

namespace {

// A copy of a finished reply's results, so a test can compare them after the reply and its manager
// are gone.
struct Fetched
{
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    int status = 0;
    QByteArray body;
    QUrl url;
    // Stays an invalid QVariant when the reply had no Content-Length, which is how the closing
    // cases tell an absent header from a length.
    QVariant contentLength;
    QList<QPair<QByteArray, QByteArray>> headers;

    // Returns the first match, ignoring case. An absent header gives a null array, which compares
    // equal to an empty value.
    QByteArray header(const QByteArray &name) const
    {
        for (const auto &entry : headers) {
            if (entry.first.compare(name, Qt::CaseInsensitive) == 0)
                return entry.second;
        }
        return {};
    }
};

class TestUpdateServerTest : public testing::Test
{
protected:
    // A failed assertion here keeps the test body from running against a server that is not
    // listening. The trust goes into the process-wide default, so requests without a TLS
    // configuration of their own pick it up.
    void SetUp() override
    {
        ASSERT_TRUE(server.start()) << server.errorText().toStdString();
        TestUpdateServer::trustCaInDefaultConfiguration();
    }

    // A fresh manager each time, so that no connection is reused across cases.
    Fetched fetch(QNetworkRequest request)
    {
        QNetworkAccessManager manager;
        QNetworkReply *reply = manager.get(request);
        QEventLoop loop;
        // Connecting after get() loses nothing, since the reply finishes from the event loop,
        // which has not run yet. The loop has no time limit of its own: a stalled answer needs a
        // transfer timeout on the request, and an endless one cannot use this helper.
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        Fetched result;
        result.error = reply->error();
        result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        result.body = reply->readAll();
        result.url = reply->url();
        result.contentLength = reply->header(QNetworkRequest::ContentLengthHeader);
        result.headers = reply->rawHeaderPairs();
        delete reply;
        return result;
    }

    Fetched fetch(const QUrl &url) { return fetch(QNetworkRequest(url)); }

    // QCoreApplication keeps a reference to argc, so argc is declared before it. Members are
    // destroyed in reverse order, so the server goes while the application still exists.
    int argc = 0;
    QCoreApplication app{argc, nullptr};
    TestUpdateServer server;
};

TEST_F(TestUpdateServerTest, AnswersFromThePathQueueThenTheAnyPathQueueThenTheRoute)
{
    server.setRoute("/manifest.json", Response::ok("{}").withHeader("X-Served-By", "route"));
    server.enqueue("/manifest.json", Response::status(503, "busy"));
    server.enqueue(Response::status(500));

    const Fetched first = fetch(server.httpUrl(QStringLiteral("/manifest.json")));
    EXPECT_EQ(first.status, 503);
    EXPECT_EQ(first.error, QNetworkReply::ServiceUnavailableError);
    EXPECT_EQ(first.body, "busy");
    EXPECT_EQ(fetch(server.httpUrl(QStringLiteral("/manifest.json"))).status, 500);
    const Fetched third = fetch(server.httpUrl(QStringLiteral("/manifest.json")));
    EXPECT_EQ(third.status, 200);
    EXPECT_EQ(third.body, "{}");
    EXPECT_EQ(third.header("X-Served-By"), "route");
    EXPECT_EQ(fetch(server.httpUrl(QStringLiteral("/manifest.json"))).status, 200) << "a route repeats";
    // Both queues are used up by now. A response still queued for any path would answer here
    // instead of the 404.
    EXPECT_EQ(fetch(server.httpUrl(QStringLiteral("/other"))).status, 404);
}

TEST_F(TestUpdateServerTest, RecordsMethodPathAndHeadersAsReceived)
{
    server.setRoute("/manifest.json", Response::ok("{}"));
    QNetworkRequest request(server.httpUrl(QStringLiteral("/manifest.json?arch=x64")));
    request.setHeader(QNetworkRequest::UserAgentHeader, QStringLiteral("KelvaneHalcyra/1.0"));
    request.setRawHeader("X-Client-Platform", "windows");
    request.setRawHeader("Accept-Encoding", "identity");
    fetch(request);

    const QList<RecordedRequest> requests = server.requests();
    // Stops the test before first() is called on an empty list.
    ASSERT_EQ(requests.size(), 1);
    const RecordedRequest &received = requests.first();
    EXPECT_EQ(received.method, "GET");
    EXPECT_EQ(received.target, "/manifest.json?arch=x64");
    EXPECT_EQ(received.path, "/manifest.json");
    // The lookups differ in case from the names set above, to show that header() ignores it.
    EXPECT_EQ(received.header("user-agent"), "KelvaneHalcyra/1.0");
    EXPECT_EQ(received.header("X-CLIENT-PLATFORM"), "windows");
    EXPECT_EQ(received.header("Accept-Encoding"), "identity");
    EXPECT_FALSE(received.hasHeader("Range"));
    EXPECT_FALSE(received.overTls);
    EXPECT_EQ(server.requests("/manifest.json").size(), 1);
    EXPECT_TRUE(server.requests("/other").isEmpty());
}

TEST_F(TestUpdateServerTest, ServesHttpsToClientsThatTrustTheTestAuthority)
{
    SKIP_WITHOUT_TEST_HTTPS();
    server.setRoute("/manifest.json", Response::ok("secure"));
    const Fetched trusted = fetch(server.httpsUrl(QStringLiteral("/manifest.json")));
    EXPECT_EQ(trusted.error, QNetworkReply::NoError);
    EXPECT_EQ(trusted.body, "secure");
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_TRUE(server.requests().first().overTls);

    QNetworkRequest untrusting(server.httpsUrl(QStringLiteral("/manifest.json")));
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    // Empties the authorities on a copy for this request alone; the default configuration keeps
    // its trust.
    configuration.setCaCertificates({});
    untrusting.setSslConfiguration(configuration);
    EXPECT_EQ(fetch(untrusting).error, QNetworkReply::SslHandshakeFailedError);
}

// Qt 6 by default follows redirects that do not go from https to http. The first chain is http
// /start (302), https /moved (301), then the mirror over https; the later downgrade must be
// refused.
TEST_F(TestUpdateServerTest, RedirectsAcrossSchemesAndServers)
{
    SKIP_WITHOUT_TEST_HTTPS();
    TestUpdateServer mirror;
    ASSERT_TRUE(mirror.start()) << mirror.errorText().toStdString();
    server.setRoute("/start", Response::redirect(server.httpsUrl(QStringLiteral("/moved"))));
    server.setRoute("/moved", Response::redirect(mirror.httpsUrl(QStringLiteral("/manifest.json")), 301));
    mirror.setRoute("/manifest.json", Response::ok("mirrored"));

    const Fetched followed = fetch(server.httpUrl(QStringLiteral("/start")));
    EXPECT_EQ(followed.error, QNetworkReply::NoError);
    EXPECT_EQ(followed.body, "mirrored");
    EXPECT_EQ(followed.url, mirror.httpsUrl(QStringLiteral("/manifest.json")));

    server.setRoute("/downgrade", Response::redirect(mirror.httpUrl(QStringLiteral("/manifest.json"))));
    EXPECT_EQ(fetch(server.httpsUrl(QStringLiteral("/downgrade"))).error, QNetworkReply::InsecureRedirectError);
    EXPECT_TRUE(mirror.requests().size() == 1) << "the insecure target is never asked";
}

struct CloseRow
{
    // Becomes the test's name suffix, so it must be unique and hold only letters, digits and
    // underscores.
    const char *name;
    Response response;
    QNetworkReply::NetworkError error;
    QByteArray body;
    QVariant contentLength;
};

// Adds only the parameter interface, because the fixture already derives from testing::Test and a
// second such base would be ambiguous.
class TestUpdateServerClose : public TestUpdateServerTest, public testing::WithParamInterface<CloseRow>
{
};

TEST_P(TestUpdateServerClose, GivesQtTheExpectedEnding)
{
    SKIP_WITHOUT_TEST_HTTPS();
    server.setRoute("/manifest.json", GetParam().response);
    const Fetched fetched = fetch(server.httpsUrl(QStringLiteral("/manifest.json")));
    EXPECT_EQ(fetched.error, GetParam().error);
    // Even the endings that report an error have status 200, since the response head arrived
    // before the close.
    EXPECT_EQ(fetched.status, 200);
    EXPECT_EQ(fetched.body, GetParam().body);
    EXPECT_EQ(fetched.contentLength, GetParam().contentLength);
}

const QByteArray ManifestBody = "{\"version\":\"2.1.0\"}";

// ManifestBody has 19 bytes. The cut row delivers 5 of them while Content-Length still says 19, so
// Qt reports an error. In the last row neither a length nor chunking marks the end, so the close
// itself completes the body without one.
INSTANTIATE_TEST_SUITE_P(
    Endings, TestUpdateServerClose,
    testing::Values(
        CloseRow{"WholeBodyWithContentLength", Response::closedAfterWholeBody(ManifestBody, true),
                 QNetworkReply::RemoteHostClosedError, ManifestBody, QVariant(qint64(ManifestBody.size()))},
        CloseRow{"WholeBodyWithoutContentLength", Response::closedAfterWholeBody(ManifestBody, false),
                 QNetworkReply::RemoteHostClosedError, ManifestBody, QVariant()},
        CloseRow{"CutShortOfItsContentLength", Response::ok(ManifestBody).cutAfter(5),
                 QNetworkReply::RemoteHostClosedError, ManifestBody.left(5), QVariant(qint64(ManifestBody.size()))},
        CloseRow{"PlainCloseAfterContentLengthBody", Response::ok(ManifestBody).closeAfterBody(),
                 QNetworkReply::NoError, ManifestBody, QVariant(qint64(ManifestBody.size()))},
        CloseRow{"BodyEndedByTheClose", Response::ok(ManifestBody).withoutContentLength(), QNetworkReply::NoError,
                 ManifestBody, QVariant()}),
    [](const testing::TestParamInfo<CloseRow> &info) { return std::string(info.param.name); });

TEST_F(TestUpdateServerTest, AnswersRangeRequestsWithPartialContent)
{
    const QByteArray package = "0123456789";
    server.setRoute("/package.zip", Response::content(package));
    server.setRoute("/stubborn.zip", Response::content(package).ignoringRange());

    QNetworkRequest resume(server.httpUrl(QStringLiteral("/package.zip")));
    // Asks for everything from offset 4: of 10 bytes that is 4 to 9, six bytes.
    resume.setRawHeader("Range", "bytes=4-");
    const Fetched partial = fetch(resume);
    EXPECT_EQ(partial.status, 206);
    EXPECT_EQ(partial.header("Content-Range"), "bytes 4-9/10");
    EXPECT_EQ(partial.body, "456789");

    EXPECT_EQ(fetch(server.httpUrl(QStringLiteral("/package.zip"))).body, package);

    // Changing the URL keeps the Range header, so the second route gets the same range request.
    resume.setUrl(server.httpUrl(QStringLiteral("/stubborn.zip")));
    const Fetched whole = fetch(resume);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, package);
    // Proves that the client did ask for a range. value(0) yields an empty record if nothing
    // arrived, so the check fails without reading past the list.
    EXPECT_EQ(server.requests("/stubborn.zip").value(0).header("Range"), "bytes=4-");
}

TEST_F(TestUpdateServerTest, ListensOnTheHttpPortItIsGiven)
{
    quint16 port = 0;
    {
        // Port 0 lets the probe find a free port; leaving the block destroys the probe and
        // releases that port for the next server.
        TestUpdateServer probe;
        ASSERT_TRUE(probe.start());
        port = probe.httpPort();
    }
    TestUpdateServer fixed;
    ASSERT_TRUE(fixed.start(port)) << fixed.errorText().toStdString();
    EXPECT_EQ(fixed.httpPort(), port);
    fixed.setRoute("/manifest.json", Response::ok("fixed"));
    EXPECT_EQ(fetch(QUrl(QStringLiteral("http://127.0.0.1:%1/manifest.json").arg(port))).body, "fixed");

    // The earlier server is still alive and holds the port, so this start must fail.
    TestUpdateServer second;
    EXPECT_FALSE(second.start(port)) << "the port is taken";
    EXPECT_FALSE(second.errorText().isEmpty());
}

TEST_F(TestUpdateServerTest, StallsUntilTheClientGivesUp)
{
    server.enqueue("/manifest.json", Response::stall());
    QNetworkRequest request(server.httpUrl(QStringLiteral("/manifest.json")));
    request.setTransferTimeout(300);
    const Fetched fetched = fetch(request);
    // Qt 6.4 ends a transfer time-out as a cancellation, not as TimeoutError.
    EXPECT_EQ(fetched.error, QNetworkReply::OperationCanceledError);
    EXPECT_TRUE(fetched.body.isEmpty());
    // The request counts as received although it was never answered. The next line waits 50 ms to
    // see that no second one follows.
    EXPECT_TRUE(server.waitForRequests(1, 0));
    EXPECT_FALSE(server.waitForRequests(2, 50));
}

// The reply finishes only when the client aborts it, so this test runs its own loop and drains the
// body as it arrives.
TEST_F(TestUpdateServerTest, SendsAnEndlessBodyUntilTheClientCloses)
{
    server.setRoute("/manifest.json", Response::endless());
    QNetworkAccessManager manager;
    QNetworkReply *reply = manager.get(QNetworkRequest(server.httpUrl(QStringLiteral("/manifest.json"))));
    constexpr qint64 Wanted = 8 * 1024 * 1024;
    qint64 received = 0;
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::readyRead, &loop, [&] {
        received += reply->readAll().size();
        // Checked after a whole read, so the total may pass the 8 MiB mark by part of a chunk.
        // abort() emits finished, which quits the loop.
        if (received >= Wanted)
            reply->abort();
    });
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    const QNetworkReply::NetworkError error = reply->error();
    delete reply;

    EXPECT_GE(received, Wanted) << "the body goes on past any size the client waits for";
    EXPECT_EQ(error, QNetworkReply::OperationCanceledError);
    // The server notices the close on its own thread, possibly after the client's loop has ended,
    // hence the wait.
    ASSERT_TRUE(waitUntil([&] { return !server.endlessAnswersEnded().isEmpty(); }, 30000)) << "the close ends it";
    // Bytes still under way at the abort were sent but never read, so the server's count may be
    // higher than the client's.
    EXPECT_GE(server.endlessAnswersEnded().first(), received);
}

} // namespace
