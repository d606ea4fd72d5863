/*
 * Tests process snapshots and the operations of ProcessHandle on real child processes: image path,
 * running state, close request, termination and waiting for the end. The fixture runs a probe
 * program under another executable name; a test opens a handle by process id, acts through it and
 * checks the effect on that process and, in one case, on a second instance. Outside Windows,
 * further tests take a snapshot as another account and check whether a child ends when its parent
 * is killed.
 */
#include "platform/process.h"
#include "support/AppProbe.h"

#include "support/OtherAccount.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QDeadlineTimer>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// Runs a copy of the application probe under the managed application's executable name; it
// honours the close request (a window's WM_CLOSE, SIGTERM on Linux) or ignores it.
class RenamedProgram : public ::testing::Test
{
protected:
    void start(const char *closeRequest) { startAnother(m_process, closeRequest); }

    // One more instance of the same copy.
    void startAnother(QProcess &process, const char *closeRequest)
    {
        // Both instances run from the same path, so the process id is what tells them apart.
        ASSERT_TRUE(appprobe::start(process, copyPath(), closeRequest))
            << "the close request could not reach it: " << process.readAllStandardError().toStdString();
    }

    // Meaningful only after start() has succeeded: QProcess gives 0 when nothing runs, and open(0)
    // yields an invalid handle.
    long childId() const { return static_cast<long>(m_process.processId()); }
    QString copyPath() const { return m_folder.filePath(QStringLiteral("Kelvane.exe")); }

    void TearDown() override
    {
        // A probe may ignore close requests, so it is killed. Waiting for its end matters too, as
        // Windows does not delete an executable that is still running.
        for (QProcess *process : {&m_process, &m_other}) {
            process->kill();
            process->waitForFinished(5000);
        }
    }

    // Declared first and so destroyed last, after the processes that run from it.
    QTemporaryDir m_folder;
    QProcess m_process;
    QProcess m_other;
};

TEST_F(RenamedProgram, SnapshotListsTheProcessByExecutableNameAndTheHandleReadsItsPath)
{
    start("honour");

    const std::optional<std::vector<platform::ProcessEntry>> snapshot = platform::snapshotProcesses();
    ASSERT_TRUE(snapshot.has_value());
    const auto entry = std::find_if(snapshot->begin(), snapshot->end(),
                                    [&](const platform::ProcessEntry &e) { return e.processId == childId(); });
    ASSERT_NE(entry, snapshot->end());
    EXPECT_EQ(QString::fromStdU16String(entry->exeFileName), QStringLiteral("Kelvane.exe"));

    const platform::ProcessHandle handle = platform::ProcessHandle::open(childId());
    ASSERT_TRUE(handle.isValid());
    EXPECT_EQ(handle.processId(), childId());
    const std::optional<std::u16string> image = handle.imagePath();
    ASSERT_TRUE(image.has_value());
    // The canonical path is expected because the temporary folder may be reached through a link,
    // while the handle reports the resolved file.
    EXPECT_EQ(QDir::fromNativeSeparators(QString::fromStdU16String(*image)), QFileInfo(copyPath()).canonicalFilePath());
    EXPECT_TRUE(handle.isRunning());
    // A time-out of 0 asks without waiting, and false means that the process has not ended.
    EXPECT_FALSE(handle.waitForExit(0));
}

TEST_F(RenamedProgram, CloseRequestEndsAProcessThatHonoursIt)
{
    start("honour");
    const platform::ProcessHandle handle = platform::ProcessHandle::open(childId());

    ASSERT_TRUE(handle.requestClose());
    // requestClose() only asks, so the end is given up to 5 seconds to follow.
    EXPECT_TRUE(handle.waitForExit(5000));
    EXPECT_FALSE(handle.isRunning());
}

TEST_F(RenamedProgram, CloseRequestReachesNoOtherInstanceOfTheSameProgram)
{
    start("honour");
    startAnother(m_other, "honour");
    const platform::ProcessHandle handle = platform::ProcessHandle::open(childId());
    const platform::ProcessHandle other = platform::ProcessHandle::open(static_cast<long>(m_other.processId()));

    ASSERT_TRUE(handle.requestClose());
    EXPECT_TRUE(handle.waitForExit(5000));
    // Both instances honour a request, so one sent by program name or path would have ended this
    // one too.
    EXPECT_TRUE(other.isRunning());
}

#ifdef _WIN32
// Only visible windows are asked to close, as the installer asks them.
TEST_F(RenamedProgram, CloseRequestLeavesAProcessWithoutAVisibleWindowAlone)
{
    start("hidden");
    const platform::ProcessHandle handle = platform::ProcessHandle::open(childId());

    EXPECT_FALSE(handle.requestClose());
    EXPECT_FALSE(handle.waitForExit(300));
}
#endif

TEST_F(RenamedProgram, TerminateEndsAProcessThatIgnoresTheCloseRequest)
{
    start("ignore");
    const platform::ProcessHandle handle = platform::ProcessHandle::open(childId());

    // The result true says that the request went out, not that it is obeyed: 300 ms later the
    // process still runs.
    ASSERT_TRUE(handle.requestClose());
    EXPECT_FALSE(handle.waitForExit(300));
    EXPECT_TRUE(handle.isRunning());

    ASSERT_TRUE(handle.terminate());
    EXPECT_TRUE(handle.waitForExit(5000));
}

TEST_F(RenamedProgram, HandleOfAnEndedAndReapedProcessActsOnNothing)
{
    start("honour");
    const platform::ProcessHandle handle = platform::ProcessHandle::open(childId());
    ASSERT_TRUE(handle.isValid());
    m_process.kill();
    ASSERT_TRUE(m_process.waitForFinished(5000)); // reaped: the id is free for reuse

    // The handle was opened while the process lived and must go on meaning that process: it counts
    // as ended, gives no path and sends nothing to a process that may get the same id later.
    EXPECT_FALSE(handle.isRunning());
    EXPECT_TRUE(handle.waitForExit(0));
    EXPECT_FALSE(handle.imagePath().has_value());
    EXPECT_FALSE(handle.requestClose());
    EXPECT_FALSE(handle.terminate());
}

#ifndef _WIN32
// The snapshot of another account, as a Halcyra without root takes it, keyed by process id.
QMap<long, QString> snapshotAsNobody()
{
    QProcess probe;
    probe.start(QStringLiteral("setpriv"), {QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"),
                                            QStringLiteral("--clear-groups"), QStringLiteral(PROCESS_PROBE_PATH)});
    QMap<long, QString> entries;
    // An empty map tells the caller that the probe could not run or failed, and the caller then
    // skips.
    if (!probe.waitForFinished(10000) || probe.exitCode() != 0)
        return entries;
    for (const QByteArray &line : probe.readAllStandardOutput().split('\n')) {
        const QList<QByteArray> fields = line.split('\t');
        // A line is an id, a tab and a name. Others are dropped, such as the empty piece after the
        // last newline.
        if (fields.size() == 2)
            entries.insert(fields.at(0).toLong(), QString::fromUtf8(fields.at(1)));
    }
    return entries;
}

TEST_F(RenamedProgram, AProcessWhoseExecutableMayNotBeReadIsNotNamedByTheNameItGaveItself)
{
    SKIP_UNLESS_ANOTHER_ACCOUNT_CAN_RUN();
    // A shell of root that calls itself Kelvane.exe, as prctl(PR_SET_NAME) would.
    m_process.start(QStringLiteral("/bin/sh"),
                    {QStringLiteral("-c"), QStringLiteral("printf Kelvane.exe > /proc/$$/comm; echo ready; read line")});
    // The shell prints ready after it has written the name, and its read then keeps it alive until
    // TearDown.
    ASSERT_TRUE(m_process.waitForReadyRead(5000));
    QFile comm(QStringLiteral("/proc/%1/comm").arg(childId()));
    ASSERT_TRUE(comm.open(QIODevice::ReadOnly));
    // Makes sure that the false name is in place; otherwise the last check could pass without
    // testing it.
    ASSERT_EQ(comm.readAll().trimmed(), QByteArray("Kelvane.exe"));

    const QMap<long, QString> entries = snapshotAsNobody();
    if (entries.isEmpty())
        GTEST_SKIP() << "nobody cannot run the probe from this build folder";
    // Shows that the snapshot itself worked, so that the missing entry checked next means
    // something.
    EXPECT_TRUE(entries.values().contains(QStringLiteral("process_probe"))) << "its own process is named by its executable";
    EXPECT_FALSE(entries.contains(childId())) << entries.value(childId()).toStdString();
}

// Takes the state letter from a line such as "4321 (name) S 1". The name may itself contain
// parentheses, so the last one is searched for, and the state stands two characters after it. A
// missing file or state Z, an ended process not yet reaped, counts as not running.
bool isRunning(long processId)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(processId));
    const QByteArray line = stat.open(QIODevice::ReadOnly) ? stat.readAll() : QByteArray();
    const qsizetype end = line.lastIndexOf(')');
    return end > 0 && line.size() > end + 2 && line.at(end + 2) != 'Z';
}

struct ChildCase {
    const char *name;
    bool tied;
};

// GoogleTest finds this by argument-dependent lookup and shows the row's name in its messages
// instead of the raw bytes.
void PrintTo(const ChildCase &row, std::ostream *out)
{
    *out << row.name;
}

class ChildOfAKilledParent : public ::testing::TestWithParam<ChildCase> {};

TEST_P(ChildOfAKilledParent, EndsWithItOnlyWhenTied)
{
    QProcess parent;
    parent.start(QStringLiteral(PROCESS_PROBE_PATH),
                 {QStringLiteral("child"), GetParam().tied ? QStringLiteral("tied") : QStringLiteral("untied")});
    ASSERT_TRUE(parent.waitForReadyRead(5000));
    // The parent prints its child's id as its first line; toLong() gives 0 for other text, which
    // the next check refuses.
    const long child = parent.readLine().trimmed().toLong();
    ASSERT_GT(child, 0);
    ASSERT_TRUE(isRunning(child));

    // A killed parent cannot end its child itself, so the end has to come from the tie between
    // them.
    parent.kill();
    ASSERT_TRUE(parent.waitForFinished(5000));

    // A tied child ends the loop as soon as it is gone, while an untied one runs through the full
    // 2 seconds.
    QDeadlineTimer deadline(2000);
    while (isRunning(child) && !deadline.hasExpired())
        QThread::msleep(10);
    const bool outlived = isRunning(child);
    // An untied child has no parent left to end it, so the test does so before it checks the
    // result.
    if (outlived)
        platform::ProcessHandle::open(child).terminate();
    EXPECT_EQ(outlived, !GetParam().tied);
}

INSTANTIATE_TEST_SUITE_P(Lifetimes, ChildOfAKilledParent,
                         ::testing::Values(ChildCase{"Tied", true}, ChildCase{"UntiedStillRunsTwoSecondsLater", false}),
                         [](const ::testing::TestParamInfo<ChildCase> &info) { return std::string(info.param.name); });
#endif

TEST(ProcessHandle, NoProcessGivesAnInvalidHandleThatCountsAsEnded)
{
    // An invalid handle can still be used: waitForExit() returns true at once, so a caller that
    // waits for the end needs no special case.
    const platform::ProcessHandle none = platform::ProcessHandle::open(0);
    EXPECT_FALSE(none.isValid());
    EXPECT_FALSE(none.isRunning());
    EXPECT_TRUE(none.waitForExit(0));
    EXPECT_FALSE(none.terminate());

    platform::ProcessHandle own = platform::ProcessHandle::open(QCoreApplication::applicationPid());
    EXPECT_TRUE(own.isValid());
    platform::ProcessHandle moved = std::move(own);
    // The move hands the process over, so the source becomes invalid and the new handle alone
    // speaks for it.
    EXPECT_FALSE(own.isValid());
    EXPECT_TRUE(moved.isRunning());
}

} // namespace
