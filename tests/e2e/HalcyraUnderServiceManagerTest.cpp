/*
 * Registers a program with a service manager, starts it and stops it, and judges the outcome by
 * the state the manager reports and by lines in the update log. The log is counted before the
 * service exists, so later counts are compared with that baseline and lines from earlier runs do
 * no harm. The exit code is read only after the stopped state has been reached.
 */
#include "support/ServiceControl.h"
#include "support/TestApplication.h"
#include "support/UpdateLogFile.h"
#include "support/WaitUntil.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace {

constexpr int ServiceRunning = 4;
constexpr int ServiceStopped = 1;

// Halcyra's test copy installed as the service "KelvaneHalcyra" of the prefix's own service
// manager, as an installer would register it, then started and stopped by the service manager.
TEST(HalcyraUnderServiceManager, ReportsRunningRunsItsFirstCycleAndStopsWithExitCodeZero)
{
    TestApplication application;
    ServiceControl service(QStringLiteral("KelvaneHalcyra"));
    const QString programData = QDir::fromNativeSeparators(systemEnvironmentVariable(QStringLiteral("ProgramData")));
    ASSERT_FALSE(programData.isEmpty());
    const UpdateLogFile log(programData);
    const QString firstLine = QStringLiteral("force update check started");
    const int startsBefore = log.count(firstLine);

    const QString commandLine =
        QStringLiteral("\"%1\" --service").arg(QDir::toNativeSeparators(QFileInfo(QStringLiteral(HALCYRA_PATH)).canonicalFilePath()));
    ASSERT_TRUE(service.create(commandLine)) << service.lastOutput().toStdString();
    ASSERT_TRUE(service.start()) << service.lastOutput().toStdString();

    std::optional<ServiceQuery> status;
    // Each poll stores its query in status, so after a successful wait status holds the very reply
    // that matched, which the exit code check relies on. A failed query leaves it empty, and the
    // && then avoids dereferencing it.
    const auto reaches = [&](int state) {
        return waitUntil([&] { return (status = service.query()) && status->state == state; }, 30000);
    };
    EXPECT_TRUE(reaches(ServiceRunning)) << service.lastOutput().toStdString();
    EXPECT_TRUE(waitUntil([&] { return log.count(firstLine) == startsBefore + 1; }, 30000))
        << "the first cycle runs at once, logged in " << log.path().toStdString();

    ASSERT_TRUE(service.stop()) << service.lastOutput().toStdString();
    ASSERT_TRUE(reaches(ServiceStopped)) << service.lastOutput().toStdString();
    EXPECT_EQ(status->win32ExitCode, 0) << service.lastOutput().toStdString();
    EXPECT_EQ(log.count(firstLine), startsBefore + 1) << "one cycle, no second one";
}

} // namespace
