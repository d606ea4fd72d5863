/*
 * Plays the service manager for the updater in service mode: the process gets a notification
 * socket through its environment, and the tests read the reports it sends there. They check the
 * order start-pending, running, stop-pending, stopped, and how it fits with the log of the first
 * cycle. Each collectUntil call goes on where the previous one ended, so the number of messages
 * collected shows whether a report came in between. The later tests stop the service while a cycle
 * is waiting for the manifest or for the notifier pipe.
 */
#include "HalcyraWorld.h"
#include "ServiceProtocol.h"

#include "support/TestUpdateServer.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace {

const QString CycleStarted = QStringLiteral("force update check started");
const QString NoState = QStringLiteral("installation state not found");

// A notification socket can be a path in the file system or a name in Linux's abstract namespace,
// which has no file. The service gets either through the same variable, so one test runs with
// both.
struct SocketKind
{
    const char *name;
    NotifySocketPlayer::Address address;
};

// Halcyra under a test that plays the service manager.
class HalcyraService : public ::testing::TestWithParam<SocketKind>
{
protected:
    // GoogleTest sets the parameter before it builds the fixture, so it can be read here already.
    HalcyraService() : player(GetParam().address) {}

    // A child process gets its environment when it starts, so the socket name has to be entered
    // before that. The caller owns the process and has to end it.
    std::unique_ptr<QProcess> startService()
    {
        world.environment().insert(QStringLiteral("NOTIFY_SOCKET"), QString::fromLocal8Bit(player.socketName()));
        auto halcyra = world.start({QStringLiteral("--service")});
        return halcyra;
    }

    TestApplication application;
    HalcyraWorld world;
    NotifySocketPlayer player;
};

TEST_P(HalcyraService, ReportsItsStatesAndRunsTheFirstCycleRightAfterStart)
{
    ASSERT_TRUE(world.isValid());
    ASSERT_TRUE(player.isValid());
    auto halcyra = startService();
    ASSERT_TRUE(halcyra->waitForStarted());
    // Taken while the process runs, since QProcess gives 0 as the id once it has finished.
    const qint64 servicePid = halcyra->processId();

    ServiceReports started;
    ASSERT_TRUE(collectUntil(player, "READY=1", started));
    ASSERT_EQ(started.messages.size(), 2) << "start-pending, then running";
    // 5000000 microseconds are 5 s. A message has one assignment per line; comparing whole lines
    // keeps a longer number such as 50000000 from passing, as it would in a search for the text.
    EXPECT_TRUE(started.messages[0].text.split('\n').contains("EXTEND_TIMEOUT_USEC=5000000"))
        << started.messages[0].text.constData();

    // Not six hours later: the bound only keeps a broken build from hanging the test.
    ASSERT_TRUE(world.waitForLogLine(CycleStarted, 1, 10000));

    // On Linux this sends SIGTERM, the signal systemd stops a service with by default.
    halcyra->terminate();
    ServiceReports stopping;
    ASSERT_TRUE(collectUntil(player, "STOPPING=1", stopping));
    // Collecting goes on after READY=1, so any other report sent since then would be counted here
    // as well.
    EXPECT_EQ(stopping.messages.size(), 1) << "stop-pending comes first";
    EXPECT_TRUE(stopping.lastContains("EXTEND_TIMEOUT_USEC=5000000"));
    ServiceReports stopped;
    ASSERT_TRUE(collectUntil(player, "STATUS=stopped", stopped));
    EXPECT_EQ(stopped.messages.size(), 1);

    ASSERT_TRUE(halcyra->waitForFinished(10000));
    EXPECT_EQ(halcyra->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(halcyra->exitCode(), 0);
    // A wait of 0 is enough: the process has ended, so whatever it sent would have arrived.
    EXPECT_TRUE(player.nextMessage(0).isNull()) << "nothing after stopped";
    EXPECT_EQ(world.log().texts(), (QStringList{CycleStarted, NoState}));

    // The service manager accepts only the main process's reports.
    for (const auto *reports : {&started, &stopping, &stopped}) {
        for (const auto &message : reports->messages)
            EXPECT_EQ(message.senderPid, servicePid) << message.text.constData();
    }
}

INSTANTIATE_TEST_SUITE_P(
    NotifySocket, HalcyraService,
    ::testing::Values(SocketKind{"FileSystemPath", NotifySocketPlayer::Address::FileSystemPath},
                      SocketKind{"AbstractNamespace", NotifySocketPlayer::Address::AbstractNamespace}),
    [](const ::testing::TestParamInfo<SocketKind> &info) { return std::string(info.param.name); });

// A stop does not cancel the cycle: stop-pending goes out at once, stopped only once the cycle
// has written its last line. The quit ends the waiting fetch, so that comes promptly.
TEST(HalcyraServiceStop, StopDuringACycleReportsStoppedAfterTheCycleEnds)
{
    TestApplication application;
    HalcyraWorld world;
    NotifySocketPlayer player;
    TestUpdateServer server;
    ASSERT_TRUE(world.isValid());
    ASSERT_TRUE(player.isValid());
    ASSERT_TRUE(server.start(KELVANE_TEST_MANIFEST_PORT)) << server.errorText().toStdString();
    // The server takes the request but does not answer it, which keeps the cycle in its download
    // until the stop comes.
    server.setRoute("/manifest.json", Response::stall());
    ASSERT_TRUE(world.putState(HalcyraWorld::Root::CurrentUser, QStringLiteral("InstallPath"),
                               world.folder(QStringLiteral("Apps/Kelvane"))));

    world.environment().insert(QStringLiteral("NOTIFY_SOCKET"), QString::fromLocal8Bit(player.socketName()));
    auto halcyra = world.start({QStringLiteral("--service")});
    ServiceReports started;
    ASSERT_TRUE(collectUntil(player, "READY=1", started));
    ASSERT_TRUE(world.waitForLogLine(CycleStarted, 1, 10000));
    // The stop may only come once the request has arrived; earlier, the cycle might not be in the
    // fetch yet and could end with other lines.
    ASSERT_TRUE(server.waitForRequests(1, 10000)) << "the cycle waits for the manifest";

    halcyra->terminate();
    ServiceReports stopping;
    ASSERT_TRUE(collectUntil(player, "STOPPING=1", stopping));
    EXPECT_EQ(stopping.messages.size(), 1) << "stop-pending comes first";
    ServiceReports stopped;
    ASSERT_TRUE(collectUntil(player, "STATUS=stopped", stopped));
    EXPECT_EQ(stopped.messages.size(), 1);
    const QStringList cycle{CycleStarted, QStringLiteral("update failed: manifest download failed - Operation canceled")};
    // Read before the wait for the exit, so the cycle's last line must have been there when
    // stopped was reported. The same check after the exit shows that nothing was added.
    EXPECT_EQ(world.log().texts(), cycle) << "the cycle had ended when stopped came";

    ASSERT_TRUE(halcyra->waitForFinished(10000));
    EXPECT_EQ(halcyra->exitCode(), 0);
    EXPECT_EQ(server.requests().size(), 1) << "no retry after the quit";
    EXPECT_EQ(world.log().texts(), cycle);
}

// A notice to a pipe that another account squats costs the cycle its fixed 3 s wait and no more,
// so a stop that comes meanwhile is honoured once the cycle is over.
TEST(HalcyraServiceStop, StopWhileANoticeWaitsForASquattedPipeIsHonouredAfterTheThreeSecondWaits)
{
    TestApplication application;
    HalcyraWorld world;
    NotifySocketPlayer player;
    TestUpdateServer server;
    ASSERT_TRUE(world.isValid());
    ASSERT_TRUE(player.isValid());
    ASSERT_TRUE(server.start(KELVANE_TEST_MANIFEST_PORT)) << server.errorText().toStdString();
    // Has the length of a SHA-256 in hex. No route is set for the package, so the download cannot
    // succeed, and that failure leads to the second notice.
    const QString digest(64, QLatin1Char('a'));
    const QJsonObject build{{"app_name", "Kelvane"},
                            {"version", "2.1.0"},
                            {"force_update_version", "2.0"},
                            {"zip_url", QStringLiteral("http://127.0.0.1:%1/packages/kelvane-2.1.0.zip").arg(KELVANE_TEST_MANIFEST_PORT)},
                            {"zip_sha256", digest},
                            {"zip_size", 4096},
                            {"main_exe", "Kelvane.exe"},
                            {"installer_sha256", digest},
                            {"main_exe_sha256", digest}};
    server.setRoute("/manifest.json", Response::ok(QJsonDocument(QJsonObject{{"platforms", QJsonObject{{"windows", build}}}})
                                                       .toJson(QJsonDocument::Compact)));
    ASSERT_TRUE(world.putState(HalcyraWorld::Root::LocalMachine, QStringLiteral("InstallPath"), world.folder(QStringLiteral("Apps/Kelvane"))));
    ASSERT_TRUE(world.putState(HalcyraWorld::Root::LocalMachine, QStringLiteral("InstalledVersion"), QStringLiteral("1.0.0")));
    // The pipe must be taken before the service starts, or the first notice could come too early
    // to find it so.
    ASSERT_TRUE(world.squatNotifierPipe());

    world.environment().insert(QStringLiteral("NOTIFY_SOCKET"), QString::fromLocal8Bit(player.socketName()));
    auto halcyra = world.start({QStringLiteral("--service")});
    ServiceReports started;
    ASSERT_TRUE(collectUntil(player, "READY=1", started));
    // Once this line is there the cycle has decided to update and goes on to its notices, so the
    // stop falls into that part.
    ASSERT_TRUE(world.waitForLogLine(QStringLiteral("update required"), 1, 20000));

    halcyra->terminate();
    ServiceReports stopping;
    ASSERT_TRUE(collectUntil(player, "STOPPING=1", stopping));
    ServiceReports stopped;
    // Two waits of 3 s make at least 6 s before stopped can come, so the limit is set well above
    // that. The check is not fatal, so the exit code and the log are still checked if it fails.
    EXPECT_TRUE(collectUntil(player, "STATUS=stopped", stopped, 30000)) << world.log().texts().join(QLatin1Char('\n')).toStdString();
    ASSERT_TRUE(halcyra->waitForFinished(10000));
    EXPECT_EQ(halcyra->exitCode(), 0);
    // Each notice tries the pipe anew, so the line appears once per notice, and the stop drops
    // neither of them.
    EXPECT_EQ(world.log().count(QStringLiteral("notifier unavailable: Update notifier pipe is not available.")), 2)
        << "the info notice before the download and the error notice after it";
}

} // namespace
