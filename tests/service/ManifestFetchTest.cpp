/*
 * Runs the worker's manifest download against a local server and checks the result, the requests
 * sent, the retries and the log lines. A test first sets the server's answers, then calls fetch()
 * and looks at what came back and what was recorded. Enqueued answers serve the first attempts and
 * the route serves those after them. Server errors, time-outs and unproven closes are retried, up
 * to four attempts with growing pauses, while a 404, a refused redirect or a quit ends the
 * download at once.
 */
#include "service/ArchKey.h"
#include "service/ForceUpdateWorker.h"
#include "service/SecurityManager.h"

#include "ForceUpdateWorkerTestPeer.h"


#include "support/QtPrinting.h"
#include "support/ScopedEnvironment.h"
#include "support/TestApplication.h"
#include "support/TestHttps.h"
#include "support/TestManifestAddress.h"
#include "support/TestUpdateServer.h"
#include "support/UpdateLogFile.h"
#include "support/WaitUntil.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

const QByteArray ManifestPath = "/manifest.json";
const QByteArray ManifestBody = R"({"app_name":"Kelvane"})";
const QString CompletedAfterClose =
    QStringLiteral("manifest download completed after remote close; proceeding with validation");

// The three results of one download. The error tells success from failure, since the bytes may be
// empty in both cases.
struct Fetch
{
    QByteArray bytes;
    QString finalUrl;
    QString error;
};

// The worker's fetch against a test server whose HTTPS address is the built-in one, in a world
// with its own update log.
class ManifestFetch : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SKIP_WITHOUT_TEST_HTTPS();
        ASSERT_TRUE(world.isValid());
        // The update log is written below this directory and logTexts() reads it from there, so
        // each test begins with an empty log.
        environment.set("ProgramData", world.path().toUtf8());
        ASSERT_TRUE(server.start()) << server.errorText().toStdString();
        // The server's certificate has to be trusted before the first fetch, or the TLS handshake
        // would fail instead of the case under test.
        TestUpdateServer::trustCaInDefaultConfiguration();
        TestManifestAddress::set(server.httpsUrl(QString::fromLatin1(ManifestPath)));
    }

    // Both strings begin with leftover text, so a test sees whether the download really resets
    // them: the error must be empty after a success, the final address after a failure.
    Fetch fetch()
    {
        Fetch result;
        result.finalUrl = QStringLiteral("left over");
        result.error = QStringLiteral("left over");
        result.bytes = ForceUpdateWorkerTestPeer::downloadManifest(worker, &result.finalUrl, &result.error);
        return result;
    }

    QStringList logTexts() const { return UpdateLogFile(world.path()).texts(); }

    // Gaps between consecutive requests the server received.
    QTemporaryDir world;
    ScopedEnvironment environment;
    TestApplication application;
    TestUpdateServer server;
    // Declared last, so the worker is built after the application object and destroyed before it
    // and the server.
    ForceUpdateWorker worker;
};

// The number is that of the attempt that has just failed: the first failure is logged as "retry
// 1/4", before the second attempt begins.
bool isRetryLine(const QString &line, int attempt)
{
    return line.startsWith(QStringLiteral("manifest download retry %1/4: ").arg(attempt));
}

TEST_F(ManifestFetch, SendsTheClientHeadersAndGivesTheBodyAndItsAddress)
{
    server.setRoute(ManifestPath, Response::ok(ManifestBody));
    const Fetch result = fetch();
    ASSERT_EQ(result.bytes, ManifestBody) << result.error.toStdString();
    EXPECT_EQ(result.finalUrl, server.httpsUrl(QString::fromLatin1(ManifestPath)).toString());
    EXPECT_TRUE(result.error.isEmpty());
    // A download that succeeds at the first attempt writes nothing to the update log.
    EXPECT_TRUE(logTexts().isEmpty());

    const QList<RecordedRequest> received = server.requests();
    ASSERT_EQ(received.size(), 1);
    const RecordedRequest &request = received.first();
    EXPECT_TRUE(request.overTls);
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, ManifestPath);
    EXPECT_EQ(request.header("User-Agent"), "KelvaneHalcyra/1.0");
    // "identity" asks for a body without compression, so the bytes received can be compared with
    // the announced length.
    EXPECT_EQ(request.header("Accept-Encoding"), "identity");
    EXPECT_EQ(request.header("X-Client-Platform"), "windows");
    EXPECT_EQ(request.header("X-Client-Arch"), UpdateCore::clientArchHeader());
    // No HTTP/2 by upgrade either.
    EXPECT_FALSE(request.hasHeader("Upgrade"));
    EXPECT_FALSE(request.hasHeader("HTTP2-Settings"));
}

// Empty bytes alone are no failure. A caller has to look at the error, which is empty here and set
// in the 404 case below.
TEST_F(ManifestFetch, OkWithoutBodyIsASuccessWithEmptyBytes)
{
    server.setRoute(ManifestPath, Response::ok({}));
    const Fetch result = fetch();
    EXPECT_TRUE(result.bytes.isEmpty());
    EXPECT_TRUE(result.error.isEmpty());
    EXPECT_EQ(result.finalUrl, server.httpsUrl(QString::fromLatin1(ManifestPath)).toString());
    EXPECT_EQ(server.requests().size(), 1);
}

// Asking again would not help with a 404, so there is one request and no retry line. The body
// "missing" must not be handed out as a manifest.
TEST_F(ManifestFetch, NotFoundEndsAfterOneAttemptWithoutRetry)
{
    server.setRoute(ManifestPath, Response::status(404, "missing"));
    const Fetch result = fetch();
    EXPECT_TRUE(result.bytes.isEmpty());
    EXPECT_TRUE(result.finalUrl.isEmpty());
    EXPECT_TRUE(result.error.contains(QStringLiteral("Not Found"))) << result.error.toStdString();
    EXPECT_EQ(server.requests().size(), 1);
    EXPECT_TRUE(logTexts().isEmpty());
}

TEST_F(ManifestFetch, ServiceUnavailableIsRetriedWithGrowingPauses)
{
    // The three queued answers use up attempts 1 to 3, and the route then answers the fourth,
    // which is the last one allowed.
    for (int i = 0; i < 3; ++i)
        server.enqueue(ManifestPath, Response::status(503, "busy"));
    server.setRoute(ManifestPath, Response::ok(ManifestBody));

    const Fetch result = fetch();
    EXPECT_EQ(result.bytes, ManifestBody);
    EXPECT_TRUE(result.error.isEmpty());

    const QStringList lines = logTexts();
    ASSERT_EQ(lines.size(), 3) << lines.join(QLatin1Char('\n')).toStdString();
    for (int attempt = 1; attempt <= 3; ++attempt) {
        EXPECT_TRUE(isRetryLine(lines.at(attempt - 1), attempt)) << lines.at(attempt - 1).toStdString();
        EXPECT_TRUE(lines.at(attempt - 1).contains(QStringLiteral("Service Unavailable")))
            << lines.at(attempt - 1).toStdString();
    }

    // The pauses block the thread, so each gap is at least its pause; the upper bound only
    // tells the pauses apart, it is not a speed target.
    const QList<qint64> gaps = server.requestGapsMs();
    ASSERT_EQ(gaps.size(), 3);
    // The pause doubles after each failed attempt, beginning at 750 ms.
    const qint64 pauses[] = {750, 1500, 3000};
    for (int i = 0; i < 3; ++i) {
        EXPECT_GE(gaps.at(i), pauses[i] - 20) << "after attempt " << i + 1;
        // The allowance of 700 ms keeps the ranges apart: the first gap must stay below 1450 ms,
        // while the second is at least 1480 ms.
        EXPECT_LT(gaps.at(i), pauses[i] + 700) << "after attempt " << i + 1;
    }
}

// The route never recovers, so all four attempts fail. A line is logged only when another attempt
// follows, which makes three lines for four requests.
TEST_F(ManifestFetch, GivesUpAfterFourAttemptsWithTheLastError)
{
    server.setRoute(ManifestPath, Response::status(500, "broken"));
    const Fetch result = fetch();
    EXPECT_TRUE(result.bytes.isEmpty());
    EXPECT_TRUE(result.finalUrl.isEmpty());
    EXPECT_TRUE(result.error.contains(QStringLiteral("Internal Server Error"))) << result.error.toStdString();
    EXPECT_EQ(server.requests().size(), 4);
    EXPECT_EQ(logTexts().size(), 3) << "no line when it gives up";
}

TEST_F(ManifestFetch, RedirectFromHttpsToHttpIsRefusedWithoutRetry)
{
    server.setRoute(ManifestPath, Response::redirect(server.httpUrl(QStringLiteral("/plain.json"))));
    // The plain address would deliver a good manifest, so the empty result comes from refusing the
    // step down to HTTP and not from a missing target.
    server.setRoute("/plain.json", Response::ok(ManifestBody));
    const Fetch result = fetch();
    EXPECT_TRUE(result.bytes.isEmpty());
    EXPECT_TRUE(result.finalUrl.isEmpty());
    EXPECT_FALSE(result.error.isEmpty());
    EXPECT_EQ(server.requests().size(), 1) << "neither followed nor retried";
    EXPECT_TRUE(logTexts().isEmpty());
}

// The final address is the one the body came from, not the one first asked for, and the caller
// passes it on to the validation.
TEST_F(ManifestFetch, RedirectToAnotherHttpsAddressBecomesTheFinalAddress)
{
    const QUrl moved = server.httpsUrl(QStringLiteral("/moved/manifest.json"));
    server.setRoute(ManifestPath, Response::redirect(moved, 301));
    server.setRoute("/moved/manifest.json", Response::ok(ManifestBody));
    const Fetch result = fetch();
    EXPECT_EQ(result.bytes, ManifestBody);
    EXPECT_EQ(result.finalUrl, moved.toString());
    EXPECT_TRUE(result.error.isEmpty());
}

// A connection closed by the server is an error by itself. Here the announced length equals the
// bytes received, which proves the body complete, so the manifest is accepted and only a log line
// tells of the close.
TEST_F(ManifestFetch, CloseAfterBodyWithMatchingLengthIsAccepted)
{
    server.setRoute(ManifestPath, Response::closedAfterWholeBody(ManifestBody, true));
    const Fetch result = fetch();
    EXPECT_EQ(result.bytes, ManifestBody);
    EXPECT_TRUE(result.error.isEmpty());
    EXPECT_FALSE(result.finalUrl.isEmpty());
    EXPECT_EQ(server.requests().size(), 1);
    EXPECT_EQ(logTexts(), QStringList{CompletedAfterClose});
}

// Read on, the body would never end and would fill the memory; read as far as the validator's
// limit, it fails the size check like any other oversized manifest.
TEST_F(ManifestFetch, AnEndlessManifestIsReadOnlyPastTheValidatorsLimit)
{
    server.setRoute(ManifestPath, Response::endless());
    const Fetch result = fetch();
    EXPECT_TRUE(result.error.isEmpty()) << result.error.toStdString();
    EXPECT_EQ(result.finalUrl, server.httpsUrl(QString::fromLatin1(ManifestPath)).toString());
    // The fetch stops just above the limit and reports success, leaving the refusal to the
    // validator. Cutting the body to exactly the limit would hide that it was too large.
    EXPECT_GT(result.bytes.size(), Security::SecurityManager::MaxManifestBytes);
    EXPECT_LE(result.bytes.size(), Security::SecurityManager::MaxManifestBytes + 64 * 1024) << "a few tens of kilobytes";
    EXPECT_EQ(server.requests().size(), 1);
    EXPECT_TRUE(logTexts().isEmpty());
    // The server notices the closed connection some time after fetch() has returned, so the test
    // waits for it instead of checking once.
    ASSERT_TRUE(waitUntil([&] { return !server.endlessAnswersEnded().isEmpty(); }, 5000))
        << "the fetch closes the connection";

    Security::SecurityManager validator;
    QString validationError;
    EXPECT_FALSE(validator.validateManifest(result.bytes, QUrl(result.finalUrl), validationError));
    EXPECT_EQ(validationError, QStringLiteral("Manifest too large"));
}

// A close that the announced length does not prove to be the end of the body.
struct UnprovenClose
{
    const char *name;
    Response first;
};

// ManifestFetch is already a test fixture, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class ManifestFetchUnprovenClose : public ManifestFetch, public ::testing::WithParamInterface<UnprovenClose>
{
};

// The doubtful answer goes to the first attempt and a good one to the second, so two requests and
// one retry line show that the first body was thrown away.
TEST_P(ManifestFetchUnprovenClose, IsRetried)
{
    server.enqueue(ManifestPath, GetParam().first);
    server.setRoute(ManifestPath, Response::ok(ManifestBody));
    const Fetch result = fetch();
    EXPECT_EQ(result.bytes, ManifestBody);
    EXPECT_EQ(server.requests().size(), 2);
    const QStringList lines = logTexts();
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(isRetryLine(lines.first(), 1)) << lines.first().toStdString();
}

// In the second row the body has 22 bytes but 32 are announced, so the close looks like a cut-off
// transfer. In the first row no length is announced, so nothing can be compared even though the
// whole body was sent.
INSTANTIATE_TEST_SUITE_P(
    Closes, ManifestFetchUnprovenClose,
    ::testing::Values(UnprovenClose{"ChunkedWithoutLength", Response::closedAfterWholeBody(ManifestBody, false)},
                      UnprovenClose{"LengthAboveTheBody",
                                    Response::ok(ManifestBody).withContentLength(ManifestBody.size() + 10).closeAfterBody()}),
    [](const ::testing::TestParamInfo<UnprovenClose> &info) { return std::string(info.param.name); });

// A quit (the service stopping) ends the wait; the unfinished reply is a failure, not a manifest.
TEST_F(ManifestFetch, QuitWhileWaitingFailsAtOnceWithoutRetry)
{
    server.setRoute(ManifestPath, Response::stall());
    Fetch result;
    QElapsedTimer clock;
    // The fetch has to start inside exec(), so that its own wait is nested in the application's
    // loop. A quit then ends both loops: fetch() returns first and fills the result, then exec()
    // returns.
    QTimer::singleShot(0, QCoreApplication::instance(), [&] {
        clock.start();
        result = fetch();
    });
    // The nested wait still delivers timer events, so this poll runs while fetch() is waiting. It
    // quits only once the server has the request, which makes sure that a transfer is under way.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, QCoreApplication::instance(), [&] {
        if (!server.requests().isEmpty())
            QCoreApplication::quit();
    });
    poll.start(20);
    QCoreApplication::exec();

    EXPECT_TRUE(result.bytes.isEmpty());
    EXPECT_TRUE(result.finalUrl.isEmpty());
    EXPECT_EQ(result.error, QStringLiteral("Operation canceled"));
    EXPECT_EQ(server.requests().size(), 1);
    EXPECT_TRUE(logTexts().isEmpty());
    // The bound lies below the 15000 ms transfer time-out, so a fetch that merely timed out would
    // fail here.
    EXPECT_LT(clock.elapsed(), 10000) << "ended by the quit, not by the transfer time-out";
}

// The first attempt gets no data until the transfer time-out ends it. That counts as a temporary
// failure, unlike a quit, so the second attempt fetches the manifest.
TEST_F(ManifestFetch, SlowWaitsForTheFifteenSecondTimeoutAndRetriesAStall)
{
    server.enqueue(ManifestPath, Response::stall());
    server.setRoute(ManifestPath, Response::ok(ManifestBody));
    const Fetch result = fetch();
    EXPECT_EQ(result.bytes, ManifestBody);
    EXPECT_EQ(logTexts(),
              QStringList{QStringLiteral("manifest download retry 1/4: Network transfer timed out: no data for 15000 ms")});
    const QList<qint64> gaps = server.requestGapsMs();
    ASSERT_EQ(gaps.size(), 1);
    // Qt counts the time-out from the start of the attempt, a little before the server had the
    // request, so the pause of 750 ms hides part of the handshake.
    EXPECT_GE(gaps.first(), 15000);
}

} // namespace
