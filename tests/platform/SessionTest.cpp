#include "platform/session.h"
#include "support/ScopedEnvironment.h"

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
    QTemporaryDir runtime;
    ASSERT_TRUE(runtime.isValid());
    ScopedEnvironment env;
    env.set("PLATFORM_LOGIND_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    if (!GetParam().seatFile.isEmpty()) {
        ASSERT_TRUE(QDir(runtime.path()).mkpath(QStringLiteral("seats")));
        QFile seat(runtime.filePath(QStringLiteral("seats/seat0")));
        ASSERT_TRUE(seat.open(QIODevice::WriteOnly));
        seat.write(GetParam().seatFile);
    }
    EXPECT_EQ(platform::session::activeConsoleSessionId(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Seats, ConsoleSession,
    ::testing::Values(SeatCase{"ActiveSession", "# logind\nIS_SEAT0=1\nACTIVE=3\nACTIVE_UID=1000\nSESSIONS=3 c1\n", 3},
                      SeatCase{"GreeterWithoutNumber", "ACTIVE=c1\n", NoSession},
                      SeatCase{"NoActiveLine", "IS_SEAT0=1\nSESSIONS=\n", NoSession},
                      SeatCase{"NoSeatFile", "", NoSession},
                      SeatCase{"OutOfRange", "ACTIVE=4294967296\n", NoSession}),
    [](const ::testing::TestParamInfo<SeatCase> &info) { return std::string(info.param.name); });

TEST(ProcessSession, IsTheNumericSessionIdOfTheEnvironment)
{
    ScopedEnvironment env;
    std::uint32_t id = 0;
    env.set("XDG_SESSION_ID", "12");
    ASSERT_TRUE(platform::session::processIdToSessionId(platform::session::currentProcessId(), &id));
    EXPECT_EQ(id, 12u);
    env.set("XDG_SESSION_ID", "c2");
    ASSERT_TRUE(platform::session::processIdToSessionId(platform::session::currentProcessId(), &id));
    EXPECT_EQ(id, NoSession);
    env.unset("XDG_SESSION_ID");
    ASSERT_TRUE(platform::session::processIdToSessionId(platform::session::currentProcessId(), &id));
    EXPECT_EQ(id, NoSession);
    EXPECT_FALSE(platform::session::processIdToSessionId(0, &id));
}

TEST(ProcessSession, OfAnotherProcessComesFromItsEnvironment)
{
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_SESSION_ID"), QStringLiteral("41"));
    child.setProcessEnvironment(environment);
    // The echo shows that the child runs its own program, with its own environment.
    child.start(QStringLiteral("cat"));
    ASSERT_TRUE(child.waitForStarted());
    child.write("up\n");
    ASSERT_TRUE(child.waitForReadyRead(10000));
    std::uint32_t id = 0;
    EXPECT_TRUE(platform::session::processIdToSessionId(child.processId(), &id));
    EXPECT_EQ(id, 41u);
    child.kill();
    child.waitForFinished();
    EXPECT_FALSE(platform::session::processIdToSessionId(child.processId(), &id)) << "a process that is gone";
}

} // namespace
