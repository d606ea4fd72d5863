#include "service/ForceUpdateWorker.h"

#include "ForceUpdateWorkerTestPeer.h"


#include "support/QtPrinting.h"
#include "support/RegistryWorld.h"
#include "support/ScopedEnvironment.h"
#include "support/TestApplication.h"
#include "support/TestManifestAddress.h"
#include "support/TestUpdateServer.h"
#include "support/UpdateLogFile.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

const QString CycleStarted = QStringLiteral("force update check started");
const QString NoState = QStringLiteral("installation state not found");
constexpr int LoopKeptRunning = 7;

// A worker on a real event loop, in a world of its own.
class ForceUpdateWorkerLoop : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(world.isValid());
        ASSERT_TRUE(registry.isValid());
        environment.set("ProgramData", world.path().toUtf8());
    }

    // Runs the loop until something quits it; a run that nothing ends gives LoopKeptRunning.
    int runLoopFor(int ms)
    {
        QTimer::singleShot(ms, QCoreApplication::instance(), [] { QCoreApplication::exit(LoopKeptRunning); });
        return QCoreApplication::exec();
    }

    UpdateLogFile log() const { return UpdateLogFile(world.path()); }

    QTemporaryDir world;
    RegistryWorld registry; // empty unless a test puts a state there
    ScopedEnvironment environment;
    TestApplication application;
};

TEST_F(ForceUpdateWorkerLoop, OneShotCycleRunsOnceAndQuitsTheApplication)
{
    ForceUpdateWorker worker;
    worker.setQuitWhenDone(true);
    worker.queueCheck();
    EXPECT_EQ(runLoopFor(10000), 0);
    EXPECT_EQ(log().texts(), (QStringList{CycleStarted, NoState}));
}

TEST_F(ForceUpdateWorkerLoop, ServiceCyclesFollowEachOtherAndLeaveTheLoopRunning)
{
    ForceUpdateWorker worker;
    worker.startCheckTimer();
    worker.queueCheck();
    worker.queueCheck();
    EXPECT_EQ(runLoopFor(200), LoopKeptRunning);
    EXPECT_EQ(log().count(CycleStarted), 2) << "each finish releases the guard";
}

// Nothing waits six hours here: the timer itself shows when the next cycle comes.
TEST_F(ForceUpdateWorkerLoop, TimerTicksEverySixHoursFromItsStartUntilStopped)
{
    constexpr int SixHoursMs = 6 * 60 * 60 * 1000;
    ForceUpdateWorker worker;
    const QTimer &timer = ForceUpdateWorkerTestPeer::checkTimer(worker);
    EXPECT_FALSE(timer.isActive()) << "the one-shot run never starts it";

    worker.startCheckTimer();
    worker.queueCheck();
    EXPECT_EQ(runLoopFor(200), LoopKeptRunning);
    ASSERT_EQ(log().count(CycleStarted), 1) << "the first cycle comes at once";
    EXPECT_TRUE(timer.isActive());
    EXPECT_FALSE(timer.isSingleShot());
    EXPECT_EQ(timer.interval(), SixHoursMs);
    EXPECT_GT(timer.remainingTime(), SixHoursMs - 60000);

    worker.stop();
    EXPECT_FALSE(timer.isActive());
}

TEST_F(ForceUpdateWorkerLoop, StoppedWorkerStartsNoCycle)
{
    ForceUpdateWorker worker;
    worker.setQuitWhenDone(true);
    worker.startCheckTimer();
    worker.stop();
    worker.queueCheck();
    EXPECT_EQ(runLoopFor(200), LoopKeptRunning) << "no cycle, so no finish that quits";
    EXPECT_FALSE(log().exists());
}

// The nested wait of the fetch delivers the tick; the guard drops it, and the stop that follows
// ends the fetch as a failure.
TEST_F(ForceUpdateWorkerLoop, TickDuringACycleLeavesNoTrace)
{
    ASSERT_TRUE(RegistryWorld::putString(RegistryWorld::Root::CurrentUser, QStringLiteral("SOFTWARE\\Orvessa\\Kelvane"),
                                         QStringLiteral("InstallPath"), world.filePath(QStringLiteral("Kelvane"))));
    TestUpdateServer server;
    ASSERT_TRUE(server.start()) << server.errorText().toStdString();
    server.setRoute("/manifest.json", Response::stall());
    TestManifestAddress::set(server.httpUrl(QStringLiteral("/manifest.json")));

    ForceUpdateWorker worker;
    worker.queueCheck();
    bool ticked = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, QCoreApplication::instance(), [&] {
        if (ticked || server.requests().isEmpty())
            return;
        ticked = true;
        // Queued in this order, so the tick is delivered before the quit.
        QMetaObject::invokeMethod(&worker, "runForceUpdateCheck", Qt::QueuedConnection);
        QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection);
    });
    poll.start(20);

    EXPECT_EQ(runLoopFor(10000), 0);
    EXPECT_TRUE(ticked);
    EXPECT_EQ(log().texts(), (QStringList{CycleStarted,
                                          QStringLiteral("update failed: manifest download failed - Operation canceled")}));
    EXPECT_EQ(server.requests().size(), 1);
}

} // namespace
