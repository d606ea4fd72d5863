/*
 * Runs the package downloader against a test server and checks the cache file, the log, the
 * emitted signals and the requests the server recorded. A test scripts the server's answers, where
 * queued ones are used up before the fixed route applies, builds a manifest from the true size and
 * hash of a generated package, and calls download, which returns when the package is verified or
 * given up. ProgramData points to a temporary folder, so cache and log start out empty. The
 * parameterised suites cover restarts from byte 0, failed final checks, errors that are not
 * retried and incomplete manifests.
 */
#include "service/PackageDownloader.h"

#include "service/ArchKey.h"
#include "support/ScopedEnvironment.h"
#include "support/TestApplication.h"
#include "support/TestFiles.h"
#include "support/TestHttps.h"
#include "support/TestUpdateServer.h"
#include "support/UpdateLogFile.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

using UpdateCore::PackageDownloader;

namespace {

// Used both for the routes on the server and for the URL in the manifest; the two have to agree
// for a request to find its answer.
const QByteArray PackagePath = "/packages/kelvane.zip";

// The fixed start value makes the bytes the same in each run. They come from the high bits of the
// generator, whose low bits repeat after short periods, so a piece written at the wrong offset
// changes the content and is noticed.
QByteArray makePackage(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    quint32 state = 0x2545F491u;
    for (int i = 0; i < size; ++i) {
        state = state * 1664525u + 1013904223u;
        bytes[i] = static_cast<char>(state >> 24);
    }
    return bytes;
}

// QStringList::filter finds its text anywhere in a line; this one looks at the beginning only, and
// keeps the order.
QStringList startingWith(const QStringList &lines, const QString &prefix)
{
    QStringList result;
    for (const QString &line : lines)
        if (line.startsWith(prefix))
            result << line;
    return result;
}

// A downloader in a world of its own (ProgramData in a temporary folder) against the test server,
// with everything it emits recorded.
class PackageDownloaderTest : public testing::Test
{
protected:
    // The downloader already exists as a member when this runs. ProgramData is set before any
    // download, because both the cache folder and the log lie below it.
    void SetUp() override
    {
        ASSERT_TRUE(world.isValid());
        environment.set("ProgramData", world.path().toUtf8());
        ASSERT_TRUE(server.start()) << server.errorText().toStdString();
        // Both signals also go into events, the one list that shows the order of status messages
        // and progress values among each other.
        QObject::connect(&downloader, &PackageDownloader::statusMessage, [this](const QString &message) {
            statuses << message;
            events << QStringLiteral("status ") + message;
        });
        QObject::connect(&downloader, &PackageDownloader::downloadProgress, [this](int percent) {
            progress << percent;
            events << QStringLiteral("progress %1").arg(percent);
        });
    }

    // The result matches the package exactly, so a test that needs a defect spoils one field
    // afterwards and knows what the failure is due to.
    AppManifest manifestFor(const QByteArray &package, const QUrl &url) const
    {
        AppManifest manifest;
        manifest.appName = QStringLiteral("Kelvane");
        manifest.version = QStringLiteral("2.4.0");
        manifest.zipUrl = url.toString();
        manifest.zipSha256 = sha256Hex(package).toUpper(); // letter case does not matter
        manifest.zipSize = package.size();
        manifest.mainExe = QStringLiteral("Kelvane.exe");
        // The download asks only that these two hashes are not empty; they are not compared with
        // the package.
        manifest.installerSha256 = QStringLiteral("aa");
        manifest.mainExeSha256 = QStringLiteral("bb");
        return manifest;
    }
    AppManifest manifestFor(const QByteArray &package) const
    {
        return manifestFor(package, server.httpUrl(QString::fromLatin1(PackagePath)));
    }

    bool download(const AppManifest &manifest)
    {
        return downloader.download(manifest, &packagePath, &errorText);
    }

    // Follows from the ProgramData value given in SetUp.
    QString cacheFolder() const { return world.path() + QStringLiteral("/Orvessa/Kelvane/Cache"); }
    // Holds for the name and version that manifestFor fills in. A test that changes either has to
    // work out the path itself.
    QString cacheFile() const { return cacheFolder() + QStringLiteral("/Kelvane-2.4.0.zip"); }
    QStringList logLines() const { return UpdateLogFile(world.path()).texts(); }

    QTemporaryDir world;
    ScopedEnvironment environment;
    // Stands before the downloader, as Qt's network classes need an application object while they
    // live. Members go in reverse order, so the downloader is destroyed first, then the server,
    // and the temporary folder last.
    TestApplication application;
    TestUpdateServer server;
    PackageDownloader downloader;

    // The two results start with text to show whether download touches them: a failure empties the
    // path, a success leaves the error text alone.
    QString packagePath = QStringLiteral("stale path");
    QString errorText = QStringLiteral("caller's text");
    QStringList statuses;
    QList<int> progress;
    QStringList events;
};

TEST(CacheDirectoryPath, CleansProgramDataAndCreatesNothing)
{
    QTemporaryDir world;
    ASSERT_TRUE(world.isValid());
    ScopedEnvironment environment;
    // With a temporary folder /tmp/w the variable reads "/tmp/w\Data//". The backslash becomes a
    // slash and the doubled separator at the end disappears.
    environment.set("ProgramData", (world.path() + QStringLiteral("\\Data//")).toUtf8());
    EXPECT_EQ(UpdateCore::cacheDirectoryPath(), world.path() + QStringLiteral("/Data/Orvessa/Kelvane/Cache"));
    EXPECT_TRUE(QDir(world.path()).isEmpty());
}

TEST_F(PackageDownloaderTest, DownloadsVerifiesAndKeepsThePackage)
{
    const QByteArray package = makePackage(300000);
    server.setRoute(PackagePath, Response::content(package));
    const AppManifest manifest = manifestFor(package);

    ASSERT_TRUE(download(manifest));
    EXPECT_EQ(packagePath, cacheFile());
    EXPECT_EQ(readFile(cacheFile()), package);
    // Still the text the fixture started with: on success the caller's string is not written to.
    EXPECT_EQ(errorText, QStringLiteral("caller's text"));
    EXPECT_EQ(statuses, QStringList({"download started", "download finished", "hash verified"}));
    EXPECT_EQ(logLines(), QStringList({"download started: " + manifest.zipUrl, "download finished: " + cacheFile(),
                                       "hash verified: " + cacheFile()}));
    // At least one value comes before the final 100. Values may repeat but not go back, since
    // is_sorted accepts equal neighbours.
    ASSERT_GE(progress.size(), 2);
    EXPECT_EQ(progress.last(), 100);
    EXPECT_TRUE(std::is_sorted(progress.cbegin(), progress.cend()));
    EXPECT_GE(progress.first(), 0);
    // The final 100 comes before the size and hash checks.
    EXPECT_LT(events.lastIndexOf("progress 100"), events.indexOf("status download finished"));
    EXPECT_EQ(server.requests().size(), 1);
}

TEST_F(PackageDownloaderTest, SendsTheClientHeadersOverHttpsAndNeverResumesAnEarlierFile)
{
    SKIP_WITHOUT_TEST_HTTPS();
    // The test server's certificate comes from a test authority, which has to be trusted before
    // the download opens its connection.
    TestUpdateServer::trustCaInDefaultConfiguration();
    const QByteArray package = makePackage(50000);
    server.setRoute(PackagePath, Response::content(package));
    // A valid beginning left by an earlier run is not resumed.
    ASSERT_TRUE(writeFile(cacheFile(), package.left(20000)));

    ASSERT_TRUE(download(manifestFor(package, server.httpsUrl(QString::fromLatin1(PackagePath)))));
    EXPECT_EQ(readFile(cacheFile()), package);

    ASSERT_EQ(server.requests().size(), 1);
    const RecordedRequest request = server.requests().first();
    EXPECT_TRUE(request.overTls);
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, PackagePath);
    // Put together from the same QSysInfo calls, so the expectation fits whatever system the test
    // runs on.
    EXPECT_EQ(request.header("User-Agent"), QStringLiteral("Bellweft/1.0 (Windows; %1; %2)")
                                                .arg(QSysInfo::productVersion(), QSysInfo::currentCpuArchitecture())
                                                .toUtf8());
    // Left to itself, Qt asks for compressed answers and unpacks them. Byte counts and range
    // offsets are only comparable with the manifest if the body travels as it is.
    EXPECT_EQ(request.header("Accept-Encoding"), "identity");
    EXPECT_EQ(request.header("X-Client-Platform"), "windows");
    EXPECT_EQ(request.header("X-Client-Arch"), UpdateCore::clientArchHeader());
    // The 20000 bytes in the cache file were a true beginning of the package, yet no range is
    // asked for: resuming is limited to attempts within one call of download.
    EXPECT_FALSE(request.hasHeader("Range"));
}

TEST_F(PackageDownloaderTest, ResumesACutTransferWithARangeRequest)
{
    const QByteArray package = makePackage(400000);
    // The first answer breaks off after 150000 of 400000 bytes. The second attempt then asks for
    // "bytes=150000-" and adds the missing 250000.
    server.enqueue(PackagePath, Response::content(package).cutAfter(150000));
    server.setRoute(PackagePath, Response::content(package));

    ASSERT_TRUE(download(manifestFor(package))) << errorText.toStdString();
    EXPECT_EQ(readFile(cacheFile()), package);

    // Qt itself sometimes sends the cut request a second time before giving up on it.
    const QList<RecordedRequest> requests = server.requests();
    ASSERT_GE(requests.size(), 2);
    EXPECT_FALSE(requests.first().hasHeader("Range"));
    EXPECT_EQ(requests.last().header("Range"), "bytes=150000-");
    // The list is exact: the failed attempt itself goes to the log alone, and listeners hear only
    // of the resumption.
    EXPECT_EQ(statuses, QStringList({"download started", "resuming download", "download finished", "hash verified"}));

    const QStringList lines = logLines();
    // The two log lines count differently. "retry 1/5" is written when attempt 1 has failed,
    // "retry 2" when attempt 2 is about to start.
    EXPECT_EQ(startingWith(lines, "download retry 1/5: ").size(), 1) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines.contains("download retry 2: resuming from byte 150000"));
}

TEST_F(PackageDownloaderTest, AnErrorPageIsNeverWrittenIntoThePackage)
{
    const QByteArray package = makePackage(400000);
    // Errors stand before and after the cut. Were the ten bytes of "still busy" written to the
    // file, the last request would ask for byte 150010 and the package would be damaged in the
    // middle.
    server.enqueue(PackagePath, Response::status(503, "busy"));
    server.enqueue(PackagePath, Response::content(package).cutAfter(150000));
    server.enqueue(PackagePath, Response::status(503, "still busy"));
    server.setRoute(PackagePath, Response::content(package));

    ASSERT_TRUE(download(manifestFor(package))) << errorText.toStdString();
    EXPECT_EQ(readFile(cacheFile()), package);

    // The answer after the cut resumes where the package data ended, also past the second error.
    const QList<RecordedRequest> requests = server.requests();
    ASSERT_GE(requests.size(), 4);
    EXPECT_FALSE(requests.first().hasHeader("Range"));
    EXPECT_EQ(requests.last().header("Range"), "bytes=150000-");
    const QStringList lines = logLines();
    const QStringList resumed = lines.filter(QStringLiteral(": resuming from byte "));
    ASSERT_FALSE(resumed.isEmpty()) << lines.join('\n').toStdString();
    for (const QString &line : resumed)
        EXPECT_TRUE(line.endsWith(QStringLiteral(" from byte 150000"))) << line.toStdString();
    // An error answer to a range request says nothing about ranges, so it must not throw away the
    // 150000 bytes already there.
    EXPECT_TRUE(lines.filter(QStringLiteral("server ignored range request")).isEmpty()) << lines.join('\n').toStdString();
}

// The answer is a function because the package it carries is made only when the test runs.
struct RestartRow
{
    const char *name;
    std::function<Response(const QByteArray &package)> answer;
};

class RestartFromTheBeginning : public PackageDownloaderTest, public testing::WithParamInterface<RestartRow>
{
};

TEST_P(RestartFromTheBeginning, EmptiesTheFileAndWritesFromByteZero)
{
    const QByteArray package = makePackage(400000);
    // Both answers that follow carry the whole package. Added to the 300000 bytes already in the
    // file they would make 700000, so the file has to be emptied before the first new byte.
    server.enqueue(PackagePath, Response::content(package).cutAfter(300000));
    server.setRoute(PackagePath, GetParam().answer(package));

    ASSERT_TRUE(download(manifestFor(package))) << errorText.toStdString();
    EXPECT_EQ(readFile(cacheFile()), package);
    EXPECT_EQ(server.requests().last().header("Range"), "bytes=300000-");
    EXPECT_EQ(statuses, QStringList({"download started", "resuming download",
                                     "server restarted download from the beginning", "download finished",
                                     "hash verified"}));
    EXPECT_TRUE(logLines().contains("download retry 2: server ignored range request, restarting from byte 0"));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, RestartFromTheBeginning,
    testing::Values(RestartRow{"WholePackageIgnoringTheRange",
                               [](const QByteArray &package) { return Response::content(package).ignoringRange(); }},
                    RestartRow{"PartialContentFromAnotherStart",
                               [](const QByteArray &package) {
                                   // The status promises a part, but the header reads "bytes
                                   // 0-399999/400000" while byte 300000 was asked for. The start
                                   // named in Content-Range decides, not the status alone.
                                   return Response::status(206, package)
                                       .withHeader("Content-Range",
                                                   "bytes 0-" + QByteArray::number(package.size() - 1) + '/'
                                                       + QByteArray::number(package.size()));
                               }}),
    [](const testing::TestParamInfo<RestartRow> &info) { return std::string(info.param.name); });

// A resumed attempt that ends without an answer gives up the bytes kept so far: the attempt after
// it sends no Range header and fills the file anew.
TEST_F(PackageDownloaderTest, AResumedAttemptWithoutAnyAnswerStartsTheNextOneFromByteZero)
{
    const QByteArray package = makePackage(400000);
    auto first = std::make_unique<TestUpdateServer>();
    ASSERT_TRUE(first->start()) << first->errorText().toStdString();
    // Kept because the manifest's URL names this port, and the second server has to appear on the
    // same one.
    const quint16 port = first->httpPort();
    first->setRoute(PackagePath, Response::content(package).cutAfter(150000));

    // The server goes away as the resumed attempt starts, so its connection is refused, and comes
    // back on the same port during the pause after it.
    std::unique_ptr<TestUpdateServer> second;
    std::thread restarter;
    // The handler runs inside the emission, before the resumed request goes out, so that request
    // meets a closed port. The check for a joinable thread makes it act once; assigning to a
    // thread that is still joinable would end the program.
    QObject::connect(&downloader, &PackageDownloader::statusMessage, [&](const QString &message) {
        if (message != QStringLiteral("resuming download") || restarter.joinable())
            return;
        // The old server has to let go of the port before the new one can listen there.
        first.reset();
        restarter = std::thread([&] {
            // Attempt 2 is refused at once and is followed by a pause of 1500 ms, so a server that
            // returns after 400 ms is there in time for attempt 3.
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            second = std::make_unique<TestUpdateServer>();
            second->setRoute(PackagePath, Response::content(package));
            second->start(port);
        });
    });

    const bool downloaded = download(manifestFor(package, QUrl(QStringLiteral("http://127.0.0.1:%1%2")
                                                                   .arg(port)
                                                                   .arg(QString::fromLatin1(PackagePath)))));
    ASSERT_TRUE(restarter.joinable());
    // Joined before second is used, because the thread creates that server, and before the
    // assertion below, because leaving the test with a joinable thread would end the program.
    restarter.join();
    ASSERT_TRUE(downloaded) << errorText.toStdString();
    EXPECT_EQ(readFile(cacheFile()), package);
    EXPECT_EQ(statuses, QStringList({"download started", "resuming download",
                                     "server restarted download from the beginning", "download finished",
                                     "hash verified"}));
    // An attempt without an answer is logged in the same words as a range the server ignored.
    const QStringList lines = logLines();
    EXPECT_TRUE(lines.contains("download retry 2: server ignored range request, restarting from byte 0"))
        << lines.join('\n').toStdString();
    EXPECT_TRUE(lines.filter(QStringLiteral("download retry 3: resuming")).isEmpty()) << lines.join('\n').toStdString();
    ASSERT_FALSE(second->requests().isEmpty());
    EXPECT_FALSE(second->requests().last().hasHeader("Range"));
}

TEST_F(PackageDownloaderTest, ServerErrorsAreRetriedFiveTimesWithGrowingPauses)
{
    const QByteArray package = makePackage(1000);
    server.setRoute(PackagePath, Response::status(503));

    EXPECT_FALSE(download(manifestFor(package)));
    EXPECT_EQ(server.requests().size(), 5);
    const QList<qint64> gaps = server.requestGapsMs();
    // The pause doubles from 750 ms but stops at 5000, where doubling would give 6000. Five
    // attempts have four pauses between them.
    const QList<qint64> pauses = {750, 1500, 3000, 5000};
    ASSERT_EQ(gaps.size(), pauses.size());
    for (qsizetype i = 0; i < pauses.size(); ++i) {
        // The small allowance downwards takes up timer inaccuracy, the larger one upwards the time
        // a request itself needs.
        EXPECT_GE(gaps[i], pauses[i] - 20) << "after attempt " << i + 1;
        EXPECT_LE(gaps[i], pauses[i] + 700) << "after attempt " << i + 1;
    }

    ASSERT_TRUE(errorText.startsWith("Failed to download package: "));
    // Qt words this part, so the test takes it from the error text and checks that the log repeats
    // it, without fixing the wording.
    const QString qtError = errorText.mid(QStringLiteral("Failed to download package: ").size());
    EXPECT_FALSE(qtError.isEmpty());
    const QStringList retries = startingWith(logLines(), "download retry ");
    // Attempts 1 to 4 each leave a retry line. The fifth has no successor and is logged as
    // "download failed".
    EXPECT_EQ(retries, QStringList({"download retry 1/5: " + qtError, "download retry 2/5: " + qtError,
                                    "download retry 3/5: " + qtError, "download retry 4/5: " + qtError}));
    EXPECT_EQ(logLines().last(), "download failed: " + qtError);
    EXPECT_FALSE(QFile::exists(cacheFile()));
    EXPECT_TRUE(packagePath.isEmpty());
    // No byte ever arrived, so there was nothing to resume and listeners were told nothing about
    // the retries.
    EXPECT_EQ(statuses, QStringList{"download started"});
}

TEST_F(PackageDownloaderTest, ShortAnswersAreResumedAndEndInTheSizeCheck)
{
    const QByteArray package = makePackage(1000);
    // Every answer is complete in itself but short; the ranges are ignored, so each attempt
    // starts over.
    server.setRoute(PackagePath, Response::ok(package.left(600)));

    EXPECT_FALSE(download(manifestFor(package)));
    EXPECT_EQ(server.requests().size(), 5);
    // Still 600 bytes after five answers of 600: the file is emptied for each attempt, otherwise
    // it would have grown past the expected 1000. After the last attempt the size check reports
    // the failure, as no network error took place.
    EXPECT_EQ(errorText, "Package size mismatch. Expected 1000 bytes and received 600 bytes.");
    const QStringList lines = logLines();
    EXPECT_EQ(startingWith(lines, "download retry 1/5").first(),
              "download retry 1/5: expected 1000 bytes but only 600 bytes are cached");
    EXPECT_EQ(startingWith(lines, "download retry ").filter("/5: expected").size(), 4);
    EXPECT_EQ(lines.last(), "hash verification failed: zip size mismatch");
    EXPECT_FALSE(QFile::exists(cacheFile()));
    EXPECT_TRUE(packagePath.isEmpty());
}

// setUp may change the server, the manifest or both, and error and logLine are what the caller and
// the log must then show.
struct FinalCheckRow
{
    const char *name;
    std::function<void(TestUpdateServer &, const QByteArray &package, AppManifest *)> setUp;
    const char *error;
    const char *logLine;
};

class FailedFinalCheck : public PackageDownloaderTest, public testing::WithParamInterface<FinalCheckRow>
{
};

TEST_P(FailedFinalCheck, DeletesTheCacheFile)
{
    const QByteArray package = makePackage(5000);
    AppManifest manifest = manifestFor(package);
    GetParam().setUp(server, package, &manifest);

    EXPECT_FALSE(download(manifest));
    EXPECT_EQ(server.requests().size(), 1) << "a whole answer is not fetched again";
    EXPECT_EQ(errorText, QString::fromUtf8(GetParam().error));
    EXPECT_EQ(logLines().last(), QString::fromUtf8(GetParam().logLine));
    // Written when the transfer ends, before the checks. The line is no sign that the package was
    // accepted.
    EXPECT_TRUE(logLines().contains("download finished: " + cacheFile()));
    EXPECT_FALSE(QFile::exists(cacheFile()));
    EXPECT_TRUE(packagePath.isEmpty());
    EXPECT_FALSE(statuses.contains("hash verified"));
}

INSTANTIATE_TEST_SUITE_P(
    Checks, FailedFinalCheck,
    testing::Values(
        FinalCheckRow{"OtherHash",
                      [](TestUpdateServer &server, const QByteArray &package, AppManifest *manifest) {
                          // All 5000 bytes arrive, so the size check passes and the hash is the
                          // first thing that can fail.
                          server.setRoute(PackagePath, Response::content(package));
                          manifest->zipSha256 = sha256Hex("another package");
                      },
                      "Package SHA256 verification failed.", "hash verification failed: zip sha256 mismatch"},
        FinalCheckRow{"LongerThanPromised",
                      [](TestUpdateServer &server, const QByteArray &package, AppManifest *) {
                          // Four bytes too many, hence 5004. A file that is too long fails at
                          // once, while a short one, as in
                          // ShortAnswersAreResumedAndEndInTheSizeCheck, is fetched again.
                          server.setRoute(PackagePath, Response::ok(package + "tail"));
                      },
                      "Package size mismatch. Expected 5000 bytes and received 5004 bytes.",
                      "hash verification failed: zip size mismatch"}),
    [](const testing::TestParamInfo<FinalCheckRow> &info) { return std::string(info.param.name); });

TEST_F(PackageDownloaderTest, AcceptsAPackageCompleteWhenTheServerClosedTheConnection)
{
    // Small enough to arrive in one piece: a body spread over many segments lets Qt sometimes take
    // the close as the end of the reply, or send the request again, instead of reporting it.
    const QByteArray package = makePackage(5000);
    server.setRoute(PackagePath, Response::closedAfterWholeBody(package, false));

    // The closing reaches the downloader as an error, but the file already holds the 5000 bytes
    // promised, so size and hash decide and no second attempt is made.
    ASSERT_TRUE(download(manifestFor(package))) << errorText.toStdString();
    EXPECT_EQ(readFile(packagePath), package);
    EXPECT_EQ(server.requests().size(), 1);
    EXPECT_TRUE(logLines().contains(
        "download completed after remote host closed the connection; continuing with size/hash verification"));
}

// setUp returns the URL because the server's port is known only once it runs.
struct FatalRow
{
    const char *name;
    std::function<QUrl(TestUpdateServer &)> setUp;
};

class NonRetryableError : public PackageDownloaderTest, public testing::WithParamInterface<FatalRow>
{
};

TEST_P(NonRetryableError, EndsAfterOneAttempt)
{
    // With the authority trusted, the redirect case gets past the TLS handshake and fails on the
    // redirect, not on the certificate.
    TestUpdateServer::trustCaInDefaultConfiguration();
    const QByteArray package = makePackage(1000);
    const QUrl url = GetParam().setUp(server);
    if (url.scheme() == QLatin1String("https"))
        SKIP_WITHOUT_TEST_HTTPS();

    EXPECT_FALSE(download(manifestFor(package, url)));
    // For the redirect this is the request for /moved.zip. The plain HTTP address it points to is
    // never asked.
    EXPECT_EQ(server.requests().size(), 1);
    ASSERT_TRUE(errorText.startsWith("Failed to download package: ")) << errorText.toStdString();
    const QString qtError = errorText.mid(QStringLiteral("Failed to download package: ").size());
    // The exact list proves that no retry line was written. A 503 would have left four.
    EXPECT_EQ(logLines(), QStringList({"download started: " + url.toString(), "download failed: " + qtError}));
    EXPECT_FALSE(QFile::exists(cacheFile()));
}

INSTANTIATE_TEST_SUITE_P(
    Errors, NonRetryableError,
    testing::Values(FatalRow{"NotFound",
                             [](TestUpdateServer &server) {
                                 server.setRoute(PackagePath, Response::status(404, "missing"));
                                 return server.httpUrl(QString::fromLatin1(PackagePath));
                             }},
                    FatalRow{"Forbidden",
                             [](TestUpdateServer &server) {
                                 server.setRoute(PackagePath, Response::status(403));
                                 return server.httpUrl(QString::fromLatin1(PackagePath));
                             }},
                    FatalRow{"RedirectFromHttpsToHttp",
                             [](TestUpdateServer &server) {
                                 // Nothing is served at the target in this case, which does not
                                 // matter: the step from HTTPS down to HTTP is refused before it
                                 // is requested.
                                 server.setRoute("/moved.zip", Response::redirect(server.httpUrl("/packages/kelvane.zip")));
                                 return server.httpsUrl(QStringLiteral("/moved.zip"));
                             }}),
    [](const testing::TestParamInfo<FatalRow> &info) { return std::string(info.param.name); });

TEST_F(PackageDownloaderTest, CacheFileNameReplacesSlashesColonsAndBlanksOnly)
{
    const QByteArray package = makePackage(3000);
    server.setRoute(PackagePath, Response::content(package));
    AppManifest manifest = manifestFor(package);
    // Blank, colon, slash and backslash each become an underscore, so the name turns into
    // "Kel_vane_Pro_Ä_x". The letter Ä, "+" and "#" stay, and so does "%1" in the version, which a
    // later QString::arg on the finished name would replace.
    manifest.appName = QStringLiteral("Kel vane:Pro/Ä\\x");
    manifest.version = QStringLiteral("2.4 beta+1#%1");

    ASSERT_TRUE(download(manifest)) << errorText.toStdString();
    EXPECT_EQ(packagePath, cacheFolder() + QStringLiteral("/Kel_vane_Pro_Ä_x-2.4_beta+1#%1.zip"));
    EXPECT_EQ(readFile(packagePath), package);
}

TEST_F(PackageDownloaderTest, LeavesACacheFileThatCannotBeOpenedAlone)
{
    const QByteArray package = makePackage(3000);
    server.setRoute(PackagePath, Response::content(package));
    // A folder where the file should be: it can neither be deleted as a file nor opened.
    ASSERT_TRUE(QDir().mkpath(cacheFile() + QStringLiteral("/inside")));

    EXPECT_FALSE(download(manifestFor(package)));
    EXPECT_EQ(errorText, "Failed to create package cache file: " + cacheFile());
    // What lies inside the folder is still there, so the attempt to clear the way removed nothing.
    EXPECT_TRUE(QFileInfo(cacheFile() + QStringLiteral("/inside")).isDir());
    // The file is opened before the server is asked, so a cache that cannot be written costs no
    // transfer.
    EXPECT_TRUE(server.requests().isEmpty());
    EXPECT_TRUE(packagePath.isEmpty());
    // This failure reaches the caller through the error text alone; the log ends with the start of
    // the download.
    EXPECT_EQ(logLines(), QStringList{"download started: " + manifestFor(package).zipUrl});
}

struct IncompleteRow
{
    const char *name;
    std::function<void(AppManifest *)> spoil;
};

class IncompleteRecord : public PackageDownloaderTest, public testing::WithParamInterface<IncompleteRow>
{
};

TEST_P(IncompleteRecord, FailsBeforeAnythingHappens)
{
    const QByteArray package = makePackage(3000);
    server.setRoute(PackagePath, Response::content(package));
    // A download that gets going replaces an earlier cache file. Here the file has to survive,
    // which shows that the manifest is checked first.
    ASSERT_TRUE(writeFile(cacheFile(), "earlier"));
    AppManifest manifest = manifestFor(package);
    GetParam().spoil(&manifest);

    EXPECT_FALSE(download(manifest));
    EXPECT_EQ(errorText, "Manifest is incomplete for package download.");
    EXPECT_TRUE(packagePath.isEmpty());
    // Not even "download started" is emitted, and the log file is not created.
    EXPECT_TRUE(events.isEmpty());
    EXPECT_FALSE(UpdateLogFile(world.path()).exists());
    EXPECT_TRUE(server.requests().isEmpty());
    EXPECT_EQ(readFile(cacheFile()), "earlier");
}

// Each row spoils a single field of a complete manifest, so no check can hide behind another. The
// size has two rows, since zero and negative values are both refused.
INSTANTIATE_TEST_SUITE_P(
    Fields, IncompleteRecord,
    testing::Values(IncompleteRow{"AppName", [](AppManifest *m) { m->appName.clear(); }},
                    IncompleteRow{"Version", [](AppManifest *m) { m->version.clear(); }},
                    IncompleteRow{"ZipUrl", [](AppManifest *m) { m->zipUrl.clear(); }},
                    IncompleteRow{"ZipSha256", [](AppManifest *m) { m->zipSha256.clear(); }},
                    IncompleteRow{"MainExe", [](AppManifest *m) { m->mainExe.clear(); }},
                    IncompleteRow{"InstallerSha256", [](AppManifest *m) { m->installerSha256.clear(); }},
                    IncompleteRow{"MainExeSha256", [](AppManifest *m) { m->mainExeSha256.clear(); }},
                    IncompleteRow{"ZeroZipSize", [](AppManifest *m) { m->zipSize = 0; }},
                    IncompleteRow{"NegativeZipSize", [](AppManifest *m) { m->zipSize = -5; }}),
    [](const testing::TestParamInfo<IncompleteRow> &info) { return std::string(info.param.name); });

TEST_F(PackageDownloaderTest, QuitOfTheApplicationDuringATransferFailsAtOnce)
{
    const QByteArray package = makePackage(3000);
    server.setRoute(PackagePath, Response::stall());
    // Starts as true, so that the false expected below can only come from download.
    bool result = true;
    QElapsedTimer timer;
    // Started from a timer so that download runs inside exec, where quit has an event loop to end.
    // The second timer fires while download waits, which works because it handles events during
    // the transfer.
    QTimer::singleShot(0, QCoreApplication::instance(), [&] {
        timer.start();
        result = download(manifestFor(package));
    });
    QTimer::singleShot(300, QCoreApplication::instance(), &QCoreApplication::quit);
    QCoreApplication::exec();

    EXPECT_FALSE(result);
    // Far below the 60 seconds after which a silent transfer is given up, so it was the quit that
    // ended it.
    EXPECT_LT(timer.elapsed(), 5000) << "no further attempts after the quit";
    EXPECT_EQ(server.requests().size(), 1);
    EXPECT_TRUE(errorText.startsWith("Failed to download package: ")) << errorText.toStdString();
    // An aborted transfer looks like a network error, yet after a quit it must not lead to another
    // attempt.
    EXPECT_TRUE(startingWith(logLines(), "download retry").isEmpty());
    EXPECT_FALSE(QFile::exists(cacheFile()));
    EXPECT_TRUE(packagePath.isEmpty());
}

// Waits out the 60-second transfer time-out once.
TEST_F(PackageDownloaderTest, StalledTransferIsRetriedAfterTheSixtySecondTimeOut)
{
    const QByteArray package = makePackage(3000);
    // The stalled answer is used up by the first attempt, so the second gets the whole package
    // from the fixed route.
    server.enqueue(PackagePath, Response::stall());
    server.setRoute(PackagePath, Response::content(package));

    ASSERT_TRUE(download(manifestFor(package))) << errorText.toStdString();
    EXPECT_EQ(readFile(packagePath), package);
    EXPECT_TRUE(logLines().contains("download retry 1/5: Network transfer timed out: no data for 60000 ms"));
    // One gap means two requests. Nominally it is 60750 ms, the time-out plus the first pause of
    // 750, and values from 55750 to 65750 are accepted.
    const QList<qint64> gaps = server.requestGapsMs();
    ASSERT_EQ(gaps.size(), 1);
    // After the time-out and the first pause; the upper bound leaves room for a loaded machine.
    EXPECT_GE(gaps[0], 55000 + 750);
    EXPECT_LE(gaps[0], 60000 + 750 + 5000);
}

} // namespace
