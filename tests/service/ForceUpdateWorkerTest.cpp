#include "service/ForceUpdateWorker.h"

#include "support/ScopedEnvironment.h"
#include "support/UpdateLogFile.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

const QString CycleStarted = QStringLiteral("force update check started");
constexpr int LoopKeptRunning = 7;

// A worker on a real event loop, in a world of its own.
class ForceUpdateWorkerLoop : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(world.isValid());
        environment.set("ProgramData", world.path().toUtf8());
    }

    // Runs the loop until something quits it; a run that nothing ends gives LoopKeptRunning.
    int runLoopFor(int ms)
    {
        QTimer::singleShot(ms, &application, [] { QCoreApplication::exit(LoopKeptRunning); });
        return QCoreApplication::exec();
    }

    UpdateLogFile log() const { return UpdateLogFile(world.path()); }

    QTemporaryDir world;
    ScopedEnvironment environment;
    int argc = 1;
    char name[14] = "service_tests";
    char *argv[2] = {name, nullptr};
    QCoreApplication application{argc, argv};
};

TEST_F(ForceUpdateWorkerLoop, OneShotCycleRunsOnceAndQuitsTheApplication)
{
    ForceUpdateWorker worker;
    worker.setQuitWhenDone(true);
    worker.queueCheck();
    EXPECT_EQ(runLoopFor(10000), 0);
    EXPECT_EQ(log().texts(), QStringList{CycleStarted});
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

} // namespace
