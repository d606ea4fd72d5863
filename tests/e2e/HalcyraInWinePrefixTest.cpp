#include "support/TestApplication.h"
#include "support/UpdateLogFile.h"

#include <QDir>
#include <QProcess>

#include <gtest/gtest.h>

namespace {

// Halcyra as a Windows machine would start it by hand: no argument and the environment of the
// machine (here the wine prefix), so its log goes to the machine's own ProgramData folder.
TEST(HalcyraInWinePrefix, WithNoArgumentRunsOneCycleAndLogsItIntoTheMachinesProgramData)
{
    TestApplication application;
    const QString programData = QDir::fromNativeSeparators(qEnvironmentVariable("ProgramData"));
    ASSERT_EQ(programData.toLower(), QStringLiteral("c:/programdata"));
    const UpdateLogFile log(programData);
    const int startsBefore = log.count(QStringLiteral("force update check started"));

    QProcess halcyra;
    halcyra.start(QStringLiteral(HALCYRA_PATH), {});
    ASSERT_TRUE(halcyra.waitForFinished(60000));
    EXPECT_EQ(halcyra.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(halcyra.exitCode(), 0);

    EXPECT_EQ(log.count(QStringLiteral("force update check started")), startsBefore + 1);
}

} // namespace
