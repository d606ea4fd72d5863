/*
 * Starts the real program as a child process and checks how its arguments and NOTIFY_SOCKET decide
 * between service mode, a single run and an immediate return. The first suite supplies a socket
 * and varies the arguments; the second fixes the service argument and takes the socket away.
 * Results are read from the exit code, the messages on the socket and the log.
 */
#include "HalcyraWorld.h"
#include "ServiceProtocol.h"

#include <QDir>

#include <gtest/gtest.h>

namespace {

const QString CycleStarted = QStringLiteral("force update check started");
const QString NoState = QStringLiteral("installation state not found");

// One argument list and whether it must select service mode; name ends the generated test's name.
struct CommandLine
{
    const char *name;
    QStringList arguments;
    bool serviceMode;
};

class HalcyraCommandLine : public ::testing::TestWithParam<CommandLine>
{
protected:
    TestApplication application;
    HalcyraWorld world;
    NotifySocketPlayer player;
};

// Run under the test's service manager: service mode answers it, the one-shot run never does.
TEST_P(HalcyraCommandLine, OnlyTheExactServiceArgumentStartsServiceMode)
{
    ASSERT_TRUE(world.isValid());
    ASSERT_TRUE(player.isValid());
    // Must be set before the start, because a child gets its environment at launch. One-shot rows
    // get the socket too, so their silence comes from the arguments and not from a missing socket.
    world.environment().insert(QStringLiteral("NOTIFY_SOCKET"), QString::fromLocal8Bit(player.socketName()));
    auto halcyra = world.start(GetParam().arguments);
    ASSERT_TRUE(halcyra->waitForStarted());

    if (GetParam().serviceMode) {
        ServiceReports reports;
        ASSERT_TRUE(collectUntil(player, "READY=1", reports));
        // Waits for the cycle to show in the log before terminating; stopping right after READY=1
        // could end the process before the line was written.
        ASSERT_TRUE(world.waitForLogLine(CycleStarted, 1, 10000));
        halcyra->terminate();
        EXPECT_TRUE(collectUntil(player, "STATUS=stopped", reports));
    }
    ASSERT_TRUE(halcyra->waitForFinished(10000));
    EXPECT_EQ(halcyra->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(halcyra->exitCode(), 0);
    // The whole log is compared, so a second cycle or an extra line fails the test in both modes.
    EXPECT_EQ(world.log().texts(), (QStringList{CycleStarted, NoState})) << "one cycle in either mode";
    if (!GetParam().serviceMode) {
        // No waiting time is needed, since the process has already exited and can send nothing
        // more.
        EXPECT_TRUE(player.nextMessage(0).isNull()) << "the one-shot run reports nothing";
    }
}

// The argument may stand anywhere and be repeated, but must match as a whole: another letter case,
// an added value or a single blank selects the one-shot run.
INSTANTIATE_TEST_SUITE_P(
    Arguments, HalcyraCommandLine,
    ::testing::Values(
        CommandLine{"ServiceFirst", {"--service"}, true},
        CommandLine{"ServiceAfterOtherArguments", {"--verbose", "x", "--service"}, true},
        CommandLine{"ServiceTwiceAmongOthers", {"a", "--service", "b", "--service"}, true},
        CommandLine{"NoArguments", {}, false},
        CommandLine{"OtherLetterCase", {"--Service"}, false},
        CommandLine{"SingleDash", {"-service"}, false},
        CommandLine{"ValueAfterEqualsSign", {"--service=1"}, false},
        CommandLine{"LeadingBlank", {" --service"}, false},
        CommandLine{"TrailingBlank", {"--service "}, false},
        CommandLine{"NoDashes", {"service"}, false},
        CommandLine{"EmptyArgument", {""}, false}),
    [](const ::testing::TestParamInfo<CommandLine> &info) { return std::string(info.param.name); });

struct Outside
{
    const char *name;
    bool setEmpty; // NOTIFY_SOCKET present but empty, else absent
};

class HalcyraOutsideServiceManager : public ::testing::TestWithParam<Outside>
{
protected:
    TestApplication application;
    HalcyraWorld world;
};

TEST_P(HalcyraOutsideServiceManager, ServiceArgumentReturnsZeroAtOnceAndLogsNothing)
{
    ASSERT_TRUE(world.isValid());
    // An empty value must act like an absent one, so both rows share the same expectations.
    if (GetParam().setEmpty)
        world.environment().insert(QStringLiteral("NOTIFY_SOCKET"), QString());
    auto halcyra = world.start({QStringLiteral("--service")});
    ASSERT_TRUE(halcyra->waitForFinished(10000));
    EXPECT_EQ(halcyra->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(halcyra->exitCode(), 0);
    // Logging creates missing folders, so a missing data folder shows that no line was even
    // attempted there.
    EXPECT_FALSE(QDir(world.programData()).exists()) << "no log line, not even its folder";
}

INSTANTIATE_TEST_SUITE_P(NotifySocket, HalcyraOutsideServiceManager,
                         ::testing::Values(Outside{"Absent", false}, Outside{"Empty", true}),
                         [](const ::testing::TestParamInfo<Outside> &info) { return std::string(info.param.name); });

} // namespace
