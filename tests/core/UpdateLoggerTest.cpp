/*
 * Tests where the update log is placed and which bytes end up in it. The path tests only change
 * environment variables and compare strings, while the fixture tests point ProgramData at a
 * temporary folder, log through the real functions and read the file back raw. Splitting that raw
 * content at line feeds leaves a carriage return on each line and an empty last piece, which the
 * expected counts and endings allow for. The later tests cover failure to open, concurrent writers
 * and the second, diagnostic file.
 */
#include "core/UpdateLogger.h"

#include "platform/known_folders.h"
#include "support/ScopedEnvironment.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <iterator>
#include <thread>
#include <vector>

using UpdateCore::UpdateLogger;

namespace {

// Gives an empty array for a file that cannot be opened as well as for an empty one, so callers
// that need the file to exist must check the content.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    // Opened without the Text flag, so carriage returns reach the tests on every platform.
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

// Capture 1 is the UTC time in whole seconds, capture 2 the text after the separator. The pattern
// is compiled once, on first use.
const QRegularExpression &stampedLine()
{
    static const QRegularExpression Pattern(
        QStringLiteral("^(\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}Z) \\| (.*)$"));
    return Pattern;
}

TEST(UpdateLogPath, FallsBackToThePlatformFolderWhenProgramDataIsAbsent)
{
    ScopedEnvironment env;
    env.unset("ProgramData");
    // The expected folder comes from the same platform lookup, so the test holds whatever that
    // folder is on the machine.
    const QString fallback = QString::fromStdU16String(platform::fallbackFolder(platform::KnownFolder::ProgramData));
    EXPECT_EQ(UpdateLogger::logFilePath(), fallback + QStringLiteral("/Orvessa/Kelvane/Logs/updater.log"));
}

TEST(UpdateLogPath, CleansBackslashesAndTrailingSeparators)
{
    ScopedEnvironment env;
    env.set("ProgramData", "D:\\Data\\");
    EXPECT_EQ(UpdateLogger::logFilePath(), QStringLiteral("D:/Data/Orvessa/Kelvane/Logs/updater.log"));
    EXPECT_EQ(UpdateCore::logFilePath(), UpdateLogger::logFilePath());

    // The doubled slash collapses, the single dot drops out and x/.. cancels itself, which leaves
    // /srv/data.
    env.set("ProgramData", "/srv//data/./x/../");
    EXPECT_EQ(UpdateLogger::logFilePath(), QStringLiteral("/srv/data/Orvessa/Kelvane/Logs/updater.log"));
}

// Gives each test its own empty root, so no log lines carry over from one test to the next. m_env
// is declared after m_root and is therefore destroyed before the folder it points to is removed.
class UpdateLogFile : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure here keeps the test body from running, so nothing is logged outside the
        // temporary root.
        ASSERT_TRUE(m_root.isValid());
        m_env.set("ProgramData", m_root.path().toUtf8());
        m_env.set("TMPDIR", (m_root.path() + QStringLiteral("/tmp")).toUtf8());
    }

    // The path is spelled out instead of asking the logger, so a logger that writes elsewhere
    // makes the tests fail.
    QString logPath() const { return m_root.path() + QStringLiteral("/Orvessa/Kelvane/Logs/updater.log"); }
    QString logsFolder() const { return m_root.path() + QStringLiteral("/Orvessa/Kelvane/Logs"); }

    QTemporaryDir m_root;
    ScopedEnvironment m_env;
};

TEST_F(UpdateLogFile, CreatesMissingFoldersAndWritesOneStampedUtf8LineWithWindowsLineEnd)
{
    // One second of slack on both sides, because the stamp has no fractions: a line logged at
    // 12:00:00.9 is stamped 12:00:00, earlier than an exact start time of 12:00:00.8.
    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
    UpdateLogger::log(QStringLiteral("gr\u00f6\u00dfe \u2713"));
    const QDateTime after = QDateTime::currentDateTimeUtc().addSecs(1);

    const QByteArray bytes = readAll(logPath());
    ASSERT_FALSE(bytes.isEmpty()) << "the Orvessa, Kelvane and Logs folders were not created";
    EXPECT_FALSE(bytes.startsWith("\xEF\xBB\xBF")) << "no byte-order mark";
    ASSERT_TRUE(bytes.endsWith("\r\n"));
    EXPECT_EQ(bytes.count('\n'), 1);

    // Drops the two line-end bytes before matching, since the pattern's last group would take in
    // the carriage return.
    const QString line = QString::fromUtf8(bytes.chopped(2));
    const QRegularExpressionMatch match = stampedLine().match(line);
    ASSERT_TRUE(match.hasMatch()) << line.toStdString();
    EXPECT_EQ(match.captured(2), QStringLiteral("gr\u00f6\u00dfe \u2713"));
    const QDateTime stamp = QDateTime::fromString(match.captured(1), Qt::ISODate);
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
}

TEST_F(UpdateLogFile, EmptyTextEndsWithTheSeparatorAndLineFeedsBecomeWindowsLineEnds)
{
    UpdateLogger::log(QString());
    UpdateLogger::log(QStringLiteral("first\nsecond\r\nthird"));

    const QList<QByteArray> lines = readAll(logPath()).split('\n');
    ASSERT_EQ(lines.size(), 5); // four line ends and the empty rest after the last
    EXPECT_TRUE(lines[0].endsWith(" | \r")) << lines[0].constData();
    EXPECT_TRUE(stampedLine().match(QString::fromUtf8(lines[1].chopped(1))).hasMatch());
    EXPECT_TRUE(lines[1].endsWith(" | first\r"));
    // Each line feed gets a carriage return even if one is already there, so \r\n is written as
    // \r\r\n and the split leaves two. The exact match also shows that only the first line of a
    // text is stamped.
    EXPECT_EQ(lines[2], QByteArray("second\r\r"));
    EXPECT_EQ(lines[3], QByteArray("third\r"));
    EXPECT_TRUE(lines[4].isEmpty());
}

// What the UTF-8 text stream writes: U+FFFD (EF BF BD) for each unpaired surrogate, the pair whole.
TEST_F(UpdateLogFile, UnpairedSurrogatesAreWrittenAsReplacementCharacters)
{
    const QChar high(0xD83D);
    const QChar low(0xDE00);
    // The last row holds the two halves in the right order and gives one four-byte character; the
    // row before it has them reversed, so each is replaced. The literals are split before b
    // because b is a hexadecimal digit and would extend the escape.
    const struct {
        QString text;
        QByteArray written;
    } cases[] = {
        {QStringLiteral("a") + high + QStringLiteral("b"), "a\xEF\xBF\xBD" "b"},
        {QStringLiteral("a") + low + QStringLiteral("b"), "a\xEF\xBF\xBD" "b"},
        {QStringLiteral("end") + high, "end\xEF\xBF\xBD"},
        {QString(low) + high, "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {QString(high) + low, "\xF0\x9F\x98\x80"},
    };
    for (const auto &c : cases)
        UpdateLogger::log(c.text);

    const QList<QByteArray> lines = readAll(logPath()).split('\n');
    ASSERT_EQ(lines.size(), int(std::size(cases)) + 1);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const QByteArray &line = lines[int(i)];
        // Skips the variable stamp by cutting after the first separator, which is three characters
        // long.
        EXPECT_EQ(line.mid(line.indexOf(" | ") + 3), cases[i].written + '\r') << "line " << i;
    }
}

TEST_F(UpdateLogFile, AppendsInCallOrderWithoutTruncating)
{
    for (int i = 0; i < 3; ++i)
        UpdateLogger::log(QStringLiteral("line %1").arg(i));

    const QList<QByteArray> lines = readAll(logPath()).split('\n');
    ASSERT_EQ(lines.size(), 4);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(lines[i].endsWith(QStringLiteral(" | line %1\r").arg(i).toUtf8())) << lines[i].constData();
}

TEST_F(UpdateLogFile, AnUnopenableLogReturnsNormallyAndChangesNothing)
{
    // A folder in place of the log file cannot be opened for writing, not even by root.
    ASSERT_TRUE(QDir().mkpath(logPath()));
    // The disk is checked for the outcome: the folder that took the log's place must stay empty.
    UpdateLogger::log(QStringLiteral("dropped"));
    EXPECT_TRUE(QDir(logPath()).isEmpty());

    // A file in place of the Logs folder keeps the folder from being created.
    ASSERT_TRUE(QDir(logsFolder()).removeRecursively());
    QFile blocker(logsFolder());
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.write("keep");
    blocker.close();
    UpdateLogger::log(QStringLiteral("dropped"));
    EXPECT_EQ(readAll(logsFolder()), QByteArray("keep"));
}

TEST_F(UpdateLogFile, LinesOfConcurrentThreadsNeverMix)
{
    constexpr int ThreadCount = 8;
    constexpr int LinesPerThread = 200;
    // The long padding gives every line a fixed tail, so a line broken into by another thread
    // fails the pattern.
    const QString padding(300, QLatin1Char('x'));

    std::vector<std::thread> threads;
    for (int t = 0; t < ThreadCount; ++t) {
        // t is copied because the loop goes on changing it; padding can be a reference because the
        // threads are joined before it goes out of scope.
        threads.emplace_back([t, &padding] {
            for (int i = 0; i < LinesPerThread; ++i)
                UpdateLogger::log(QStringLiteral("thread %1 line %2 %3").arg(t).arg(i).arg(padding));
        });
    }
    for (std::thread &thread : threads)
        thread.join();

    const QStringList lines = QString::fromUtf8(readAll(logPath())).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), ThreadCount * LinesPerThread);
    const QRegularExpression whole(QStringLiteral("^\\S+ \\| thread (\\d+) line (\\d+) x{300}$"));
    // Holds the next line number expected from each thread. Threads may alternate freely in the
    // file, but each one's own numbers must run 0, 1, 2 and so on.
    QList<int> nextLine(ThreadCount, 0);
    for (const QString &line : lines) {
        const QRegularExpressionMatch match = whole.match(line);
        ASSERT_TRUE(match.hasMatch()) << line.left(80).toStdString();
        const int thread = match.captured(1).toInt();
        EXPECT_EQ(match.captured(2).toInt(), nextLine[thread]++) << "lines of one thread stay in order";
    }
}

TEST_F(UpdateLogFile, DiagnosticLineGoesToBothFilesAndCreatesTheDiagnosticFolders)
{
    const QString diagnosticPath = m_root.path() + QStringLiteral("/tmp/Orvessa/Tamsellin/manual-diagnostic.log");
    // SetUp only names this temporary folder. It is made here, while the folders below it are left
    // for logDiagnostic to create.
    ASSERT_TRUE(QDir().mkpath(m_root.path() + QStringLiteral("/tmp")));
    EXPECT_EQ(UpdateLogger::diagnosticLogFilePath(), diagnosticPath);

    UpdateLogger::logDiagnostic(QStringLiteral("probe 42"));

    for (const QString &path : {logPath(), diagnosticPath}) {
        const QByteArray bytes = readAll(path);
        EXPECT_EQ(bytes.count('\n'), 1) << path.toStdString();
        EXPECT_TRUE(bytes.endsWith(" | [manual-diagnostic] probe 42\r\n")) << path.toStdString();
    }
}

} // namespace
