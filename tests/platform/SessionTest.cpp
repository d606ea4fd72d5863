/*
 * Checks how a session number is found for the console and for a process. On Linux the tests stage
 * the sources themselves: a seats/seat0 file below PLATFORM_LOGIND_RUNTIME_DIR, and XDG_SESSION_ID
 * in the environment of the process asked about. On Windows the system's own answers are compared
 * with each other. A process whose session has no usable number still counts as found and gives
 * NoSession; the call itself fails for an id that names no process.
 */
#include "platform/session.h"
#include "support/OwnProcess.h"
#include "support/ScopedEnvironment.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

namespace {

using platform::session::NoSession;

struct SeatCase {
    const char *name;
    QByteArray seatFile; // empty: no seat0 file at all
    std::uint32_t expected;
};

class ConsoleSession : public ::testing::TestWithParam<SeatCase> {};

TEST_P(ConsoleSession, IsTheActiveSessionOfSeat0)
{
#ifdef _WIN32
    GTEST_SKIP() << "the console session belongs to the system: wine has one session (1), so no other "
                    "console session and none at all cannot be staged";
#endif
    QTemporaryDir runtime;
    ASSERT_TRUE(runtime.isValid());
    ScopedEnvironment env;
    env.set("PLATFORM_LOGIND_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    if (!GetParam().seatFile.isEmpty()) {
        ASSERT_TRUE(QDir(runtime.path()).mkpath(QStringLiteral("seats")));
        // Declared inside this block so that its destructor closes the file, and so flushes the
        // text to disk, before the session is read below.
        QFile seat(runtime.filePath(QStringLiteral("seats/seat0")));
        ASSERT_TRUE(seat.open(QIODevice::WriteOnly));
        seat.write(GetParam().seatFile);
    }
    EXPECT_EQ(platform::session::activeConsoleSessionId(), GetParam().expected);
}

// ACTIVE_UID and SESSIONS sit beside ACTIVE=3 in the first case, so the key has to match whole: a
// prefix match could pick up 1000. 4294967296 is 2^32, one more than 32 bits hold; cut to 32 bits
// it would pass for session 0, so NoSession is expected instead.
INSTANTIATE_TEST_SUITE_P(
    Seats, ConsoleSession,
    ::testing::Values(SeatCase{"ActiveSession", "# logind\nIS_SEAT0=1\nACTIVE=3\nACTIVE_UID=1000\nSESSIONS=3 c1\n", 3},
                      SeatCase{"GreeterWithoutNumber", "ACTIVE=c1\n", NoSession},
                      SeatCase{"NoActiveLine", "IS_SEAT0=1\nSESSIONS=\n", NoSession},
                      SeatCase{"NoSeatFile", "", NoSession},
                      SeatCase{"OutOfRange", "ACTIVE=4294967296\n", NoSession}),
    [](const ::testing::TestParamInfo<SeatCase> &info) { return std::string(info.param.name); });

#ifdef _WIN32
TEST(ProcessSession, OfThisProcessIsTheConsoleSessionItRunsIn)
{
    // Wine runs every process in session 1, attached to the console.
    std::uint32_t id = NoSession;
    ASSERT_TRUE(platform::session::processIdToSessionId(ownProcessId(), &id));
    EXPECT_NE(id, NoSession);
    EXPECT_EQ(id, platform::session::activeConsoleSessionId());
    EXPECT_EQ(platform::session::currentProcessId(), ownProcessId());
    // Zero and negative ids name no process to ask about, so the call reports failure rather than
    // success with NoSession.
    EXPECT_FALSE(platform::session::processIdToSessionId(0, &id));
    EXPECT_FALSE(platform::session::processIdToSessionId(-4, &id));
}
#else
TEST(ProcessSession, IsTheNumericSessionIdOfTheEnvironment)
{
    ScopedEnvironment env;
    std::uint32_t id = 0;
    env.set("XDG_SESSION_ID", "12");
    ASSERT_TRUE(platform::session::processIdToSessionId(platform::session::currentProcessId(), &id));
    EXPECT_EQ(id, 12u);
    // A session name that is not a number is no failure: the call succeeds with NoSession. id
    // still holds 12 here, so the check also shows that the call wrote its result.
    env.set("XDG_SESSION_ID", "c2");
    ASSERT_TRUE(platform::session::processIdToSessionId(platform::session::currentProcessId(), &id));
    EXPECT_EQ(id, NoSession);
    env.unset("XDG_SESSION_ID");
    ASSERT_TRUE(platform::session::processIdToSessionId(platform::session::currentProcessId(), &id));
    EXPECT_EQ(id, NoSession);
    EXPECT_FALSE(platform::session::processIdToSessionId(0, &id));
}
#endif

// The session that the child's own platform gives it: its environment on Linux, the session it
// was started in (ours) on Windows.
TEST(ProcessSession, OfAnotherProcessIsItsOwnAndGoesWithIt)
{
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Set in the child's copy of the environment only, so an answer of 41 cannot have come from
    // this process's own variables.
    environment.insert(QStringLiteral("XDG_SESSION_ID"), QStringLiteral("41"));
    child.setProcessEnvironment(environment);
    // The echo shows that the child runs its own program, with its own environment.
    startEchoChild(child);
    ASSERT_TRUE(child.waitForStarted());
    child.write(echoChildLine());
    ASSERT_TRUE(child.waitForReadyRead(10000));
    std::uint32_t id = 0;
    EXPECT_TRUE(platform::session::processIdToSessionId(child.processId(), &id));
#ifdef _WIN32
    std::uint32_t own = NoSession;
    ASSERT_TRUE(platform::session::processIdToSessionId(ownProcessId(), &own));
    EXPECT_EQ(id, own);
#else
    EXPECT_EQ(id, 41u);
#endif
    // Kept before the kill because QProcess reports 0 once its process has ended, and 0 is refused
    // anyway, which would prove nothing about the ended child.
    const qint64 childId = child.processId();
    child.kill();
    // Waiting also reaps the child on Linux; until then the ended process would keep its id as a
    // zombie.
    child.waitForFinished();
    // Windows keeps an ended process's object while a handle to it is open elsewhere (wine's
    // console host holds one for a moment).
    EXPECT_TRUE(waitUntil([&] { return !platform::session::processIdToSessionId(static_cast<long>(childId), &id); }, 5000))
        << "a process that is gone";
}

} // namespace
