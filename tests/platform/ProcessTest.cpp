#include "platform/process.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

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
        const QString program = QStringLiteral(APP_PROBE_PATH);
        const QString copy = copyPath();
        if (!QFile::exists(copy)) {
            ASSERT_TRUE(QFile::copy(program, copy));
            QFile::setPermissions(copy, QFile::permissions(program) | QFile::ExeOwner);
        }
        process.start(copy, {QString::fromLatin1(closeRequest)});
        ASSERT_TRUE(process.waitForStarted(5000));
        ASSERT_TRUE(process.waitForReadyRead(10000));
        ASSERT_EQ(process.readLine().trimmed(), QByteArray("ready")) << "the close request can reach it";
    }

    long childId() const { return static_cast<long>(m_process.processId()); }
    QString copyPath() const { return m_folder.filePath(QStringLiteral("Kelvane.exe")); }

    void TearDown() override
    {
        for (QProcess *process : {&m_process, &m_other}) {
            process->kill();
            process->waitForFinished(5000);
        }
    }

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
    EXPECT_EQ(QDir::fromNativeSeparators(QString::fromStdU16String(*image)), QFileInfo(copyPath()).canonicalFilePath());
    EXPECT_TRUE(handle.isRunning());
    EXPECT_FALSE(handle.waitForExit(0));
}

TEST_F(RenamedProgram, CloseRequestEndsAProcessThatHonoursIt)
{
    start("honour");
    const platform::ProcessHandle handle = platform::ProcessHandle::open(childId());

    ASSERT_TRUE(handle.requestClose());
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

    EXPECT_FALSE(handle.isRunning());
    EXPECT_TRUE(handle.waitForExit(0));
    EXPECT_FALSE(handle.imagePath().has_value());
    EXPECT_FALSE(handle.requestClose());
    EXPECT_FALSE(handle.terminate());
}

TEST(ProcessHandle, NoProcessGivesAnInvalidHandleThatCountsAsEnded)
{
    const platform::ProcessHandle none = platform::ProcessHandle::open(0);
    EXPECT_FALSE(none.isValid());
    EXPECT_FALSE(none.isRunning());
    EXPECT_TRUE(none.waitForExit(0));
    EXPECT_FALSE(none.terminate());

    platform::ProcessHandle own = platform::ProcessHandle::open(QCoreApplication::applicationPid());
    EXPECT_TRUE(own.isValid());
    platform::ProcessHandle moved = std::move(own);
    EXPECT_FALSE(own.isValid());
    EXPECT_TRUE(moved.isRunning());
}

} // namespace
