// The extraction through Windows PowerShell, with the test powershell.exe in a test SystemRoot:
// what it is started with, and how its exit, output and standard error become the outcome.

#include "install/ZipExtractor.h"
#include "install/ZipExtractor_p.h"

#include "ExtractionRun.h"
#include "support/QtPrinting.h"
#include "support/ScopedEnvironment.h"
#include "support/TestFiles.h"
#include "support/TestPowerShell.h"
#include "support/ZipArchiveBuilder.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Gives a test its own application object, temporary root and test powershell.exe, found through
// SystemRoot. Settings reach that program through environment variables, so they must be in place
// before runExtraction starts it.
class PowerShellExtraction : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A failed ASSERT in SetUp keeps the test body from running, so no test goes on with a
        // missing folder or program.
        ASSERT_TRUE(m_root.isValid());
        ASSERT_TRUE(powerShell.install());
        m_environment.set("SystemRoot", path("Windows").toUtf8());
        m_environment.set(TestPowerShell::RecordVariable, powerShell.recordFolder().toUtf8());
        // The default for tests that want a normal extraction. A later play() call in the test
        // replaces it.
        play(TestPowerShell::ExtractAndMark);
    }

    QString path(const QString &relative) const { return m_root.filePath(relative); }
    // Overwrites the previous steps instead of adding to them, because both calls set the same
    // variable.
    void play(const QByteArray &steps) { m_environment.set(TestPowerShell::PlayVariable, steps); }

    // The one call of the run: its arguments after the program.
    QStringList onlyCall() const
    {
        // No call and several calls both give an empty list, so a caller that checks the argument
        // count also checks that PowerShell ran exactly once.
        const QList<QStringList> calls = powerShell.calls();
        return calls.size() == 1 ? calls.constFirst() : QStringList();
    }

    // QCoreApplication keeps a reference to the argument count, so m_argc must be declared before
    // it and live longer.
    int m_argc = 0;
    QCoreApplication m_application{m_argc, nullptr};
    QTemporaryDir m_root;
    // Its initialiser reads m_root, which therefore has to be declared first.
    TestPowerShell powerShell{m_root.filePath(QStringLiteral("Windows"))};
    ScopedEnvironment m_environment;
};

// "-Command" must stay last, since PowerShell takes what follows it as the command text. The
// script is then the sixth argument, at index 5.
const QStringList FixedArguments{QStringLiteral("-ExecutionPolicy"), QStringLiteral("Bypass"), QStringLiteral("-NoProfile"),
                                 QStringLiteral("-NonInteractive"), QStringLiteral("-Command")};

// What the script does, in the order in which it must do it.
const QStringList ScriptSteps{
    QStringLiteral("Add-Type -AssemblyName System.IO.Compression.FileSystem"),
    QStringLiteral("[System.IO.Path]::GetFullPath('"),
    QStringLiteral("[System.IO.Path]::DirectorySeparatorChar"),
    QStringLiteral("[System.IO.Compression.ZipFile]::OpenRead("),
    QStringLiteral(".Entries"),
    QStringLiteral("[string]::IsNullOrWhiteSpace($name)"),
    QStringLiteral("$name.Contains('..') -or $name.StartsWith('/') -or $name.StartsWith('\\\\') -or $name.Contains(':')"),
    QStringLiteral("'Unsafe ZIP entry: ' + $name"),
    QStringLiteral("[System.IO.Path]::GetFullPath([System.IO.Path]::Combine("),
    QStringLiteral("[System.StringComparison]::OrdinalIgnoreCase"),
    QStringLiteral("'ZIP entry escapes destination: ' + $name"),
    QStringLiteral("finally"),
    QStringLiteral(".Dispose()"),
    QStringLiteral("Expand-Archive -LiteralPath "),
    QStringLiteral(" -Force"),
    QStringLiteral("Write-Host 'EXTRACT_DONE'"),
};

// Follows two awkward paths through quoting, the process start and the unpacking. Comparing the
// decoded literals and the files on disk shows that neither path was altered on the way.
TEST_F(PowerShellExtraction, QuotedPathsReachTheScriptAsTheirVeryFolders)
{
    // PowerShell accepts curly single quotes as string delimiters just like the apostrophe, so
    // they need doubling too. The "%2" here and the "%1" in the stage name would be replaced if
    // the paths were filled into the script one after another with arg().
    const QString zipPath = path(QString::fromUtf8("p%2 [1]'s \xe2\x80\x9a.zip"));
    ASSERT_TRUE(ZipArchiveBuilder().addFile("Kelvane.exe", "exe").addFile("lib/plugin.dll", "dll").writeTo(zipPath));
    const QString stage = path(QString::fromUtf8("Kel'vane \xe2\x80\x98x\xe2\x80\x99 \xe2\x80\x9b [1] $(x) %1-1.0"));

    const ExtractionLog log = runExtraction(zipPath, stage);

    EXPECT_EQ(log.events, (QStringList{"file Extracting archive...", "progress 10", "progress 90", "file Finalizing...",
                                       "progress 100", "file Extraction complete.", "finished"}));
    EXPECT_EQ(filesUnder(stage), (QStringList{"Kelvane.exe", "lib/plugin.dll"}));

    const QStringList arguments = onlyCall();
    // Fatal because the script is read from index 5 below, which a shorter list does not have.
    ASSERT_EQ(arguments.size(), 6) << arguments.join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(arguments.mid(0, 5), FixedArguments);
    const QString script = arguments.at(5);
    // Each value comes back whole from its single-quoted literal, "%" sequences untouched.
    EXPECT_EQ(TestPowerShell::literalAfter(script, QStringLiteral("$archivePath = ")), zipPath);
    EXPECT_EQ(TestPowerShell::literalAfter(script, QStringLiteral("$destination = ")), stage);
    // The third value is the absolute form worked out by Qt, separate from the destination as
    // given.
    EXPECT_EQ(TestPowerShell::literalAfter(script, QStringLiteral("GetFullPath(")), QDir(stage).absolutePath());
    // Checks the raw script as well: the apostrophe and the low curly quote each appear twice, and
    // a single plain quote closes the literal.
    EXPECT_TRUE(script.contains(QString::fromUtf8("p%2 [1]''s \xe2\x80\x9a\xe2\x80\x9a.zip'"))) << script.toStdString();
    // Each search starts where the last step was found, so a step that occurs only earlier counts
    // as missing. A miss returns -1 and qMax keeps the old position, which lets the remaining
    // steps still be checked.
    qsizetype at = 0;
    for (const QString &step : ScriptSteps) {
        const qsizetype found = script.indexOf(step, at);
        EXPECT_GE(found, at) << "missing or out of order: " << step.toStdString();
        at = qMax(at, found);
    }
    // Neither path contains "%3", so finding it would mean that a placeholder was left unfilled.
    EXPECT_LT(script.indexOf(QStringLiteral("%3")), 0);
}

// The archive path stays relative, which works because the child process starts in the current
// folder of the test. The destination is handed over in both forms.
TEST_F(PowerShellExtraction, RelativeDestinationIsPassedAsGivenAndMadeAbsolute)
{
    ASSERT_TRUE(ZipArchiveBuilder().addFile("Kelvane.exe", "exe").writeTo(path("pkg.zip")));
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(path(".")));
    const ExtractionLog log = runExtraction(QStringLiteral("pkg.zip"), QStringLiteral("rel/stage"));
    // Restored before the first check, because the ASSERT below can leave the function and later
    // tests share the current folder.
    QDir::setCurrent(previous);

    EXPECT_TRUE(log.finished()) << log.error().toStdString();
    const QStringList arguments = onlyCall();
    ASSERT_EQ(arguments.size(), 6);
    EXPECT_EQ(TestPowerShell::literalAfter(arguments.at(5), QStringLiteral("$archivePath = ")), QStringLiteral("pkg.zip"));
    EXPECT_EQ(TestPowerShell::literalAfter(arguments.at(5), QStringLiteral("$destination = ")), QStringLiteral("rel/stage"));
    EXPECT_EQ(TestPowerShell::literalAfter(arguments.at(5), QStringLiteral("GetFullPath(")), QDir(path("rel/stage")).absolutePath());
    EXPECT_EQ(filesUnder(path("rel/stage")), QStringList{"Kelvane.exe"});
}

TEST_F(PowerShellExtraction, MissingPowerShellFailsBeforeExtractReturns)
{
    // SystemRoot still points into the test folder, so the start fails even on a machine with a
    // real PowerShell elsewhere.
    ASSERT_TRUE(powerShell.remove());
    const ExtractionLog log = runExtraction(path("package.zip"), path("stage"));
    EXPECT_EQ(log.events, (QStringList{"file Extracting archive...", "progress 10", QStringLiteral("error ") + StartFailure}));
    // The error is already present when the call returns, and the event loop adds nothing after
    // it.
    EXPECT_EQ(log.events, log.eventsBeforeReturn);
}

// Works without the fixture: the process object is only configured and never started, so no
// application object or test program is needed.
TEST(PowerShellProgram, IsTheSystemFoldersWindowsPowerShellStartedWithoutAConsoleWindow)
{
    ScopedEnvironment environment;
    environment.set("SystemRoot", "D:\\Win");
    EXPECT_EQ(ZipExtraction::programPath(), QStringLiteral("D:\\Win\\System32\\WindowsPowerShell\\v1.0\\powershell.exe"));
    // Without the variable, the path falls back to the usual Windows folder on drive C.
    environment.unset("SystemRoot");
    EXPECT_EQ(ZipExtraction::programPath(), QStringLiteral("C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe"));

    // Wine reports no console window, so Qt itself already asks for none there; what the
    // modifier adds is shown on the flags that Qt passes with a console.
    QProcess process;
    ZipExtraction::prepareProcess(&process);
    const QProcess::CreateProcessArgumentModifier modifier = process.createProcessArgumentsModifier();
    // Fatal because calling an empty std::function throws.
    ASSERT_TRUE(modifier);
    // An array rather than a pointer to a literal, since the field takes a writable wchar_t
    // pointer.
    wchar_t commandLine[] = L"powershell.exe";
    // The braces set the remaining fields to zero, so the modifier sees defined values.
    QProcess::CreateProcessArguments arguments{};
    arguments.arguments = commandLine;
    arguments.inheritHandles = true;
    arguments.flags = 0x400; // CREATE_UNICODE_ENVIRONMENT
    modifier(&arguments);
    // The new flag must be added with OR: 0x400 becomes 0x08000400. Plain assignment would lose
    // the Unicode flag, and the environment block would be misread.
    EXPECT_EQ(arguments.flags, 0x400ul | 0x08000000ul); // and CREATE_NO_WINDOW
    // Compares addresses, not text: the modifier must leave the command line pointer as it was.
    EXPECT_EQ(arguments.arguments, commandLine);
    EXPECT_TRUE(arguments.inheritHandles);
}

struct PlayedExit {
    const char *name;
    QByteArray steps;
    bool succeeds;
    QString error; // the whole text, or a prefix when it ends in "*"
    bool markerSeen;
};

// Inherits the whole fixture, so SetUp has already chosen a normal extraction by the time the test
// body plays its own steps.
class PlayedPowerShell : public PowerShellExtraction, public ::testing::WithParamInterface<PlayedExit> {};

TEST_P(PlayedPowerShell, ExitStatusAndStandardErrorDecideTheOutcome)
{
    play(GetParam().steps);
    // None of the rows has an extract step, so package.zip need not exist.
    const ExtractionLog log = runExtraction(path("package.zip"), path("stage"));

    EXPECT_EQ(log.finished(), GetParam().succeeds);
    if (GetParam().error.endsWith('*'))
        EXPECT_TRUE(log.error().startsWith(GetParam().error.chopped(1))) << log.error().toStdString();
    else
        EXPECT_EQ(log.error(), GetParam().error);
    // This event follows the marker, whereas "progress 100" below follows success. A run that
    // prints the marker and then fails shows the first without the second.
    EXPECT_EQ(log.events.contains(QStringLiteral("file Finalizing...")), GetParam().markerSeen);
    EXPECT_EQ(log.events.contains(QStringLiteral("progress 100")), GetParam().succeeds);
}

// Steps are separated by newlines. One space after "err" ends the step name and the rest is
// printed, so "err", three spaces and "second" give a line with two leading spaces. The crash row
// compares only a prefix, which leaves the reported code open.
INSTANTIATE_TEST_SUITE_P(
    Exits, PlayedPowerShell,
    ::testing::Values(
        PlayedExit{"ZeroWithoutMarkerSucceeds", "exit 0", true, QString(), false},
        PlayedExit{"LowerCaseMarkerIsNoMarker", "out extract_done", true, QString(), false},
        PlayedExit{"MarkerThenExitOneFails", "out EXTRACT_DONE\nexit 1", false,
                   QStringLiteral("ZIP extraction failed (exit code: 1).\nMake sure PowerShell is available on this system."), true},
        // An NTSTATUS exit code is how a crash ends a Windows process.
        PlayedExit{"CrashFails", "out EXTRACT_DONE\nexit -1073741819", false, QStringLiteral("ZIP extraction failed (exit code: *"),
                   true},
        PlayedExit{"StandardErrorKeptWholeAndInOrder", "err first line\nsleep 200\nerr   second\nexit 7", false,
                   QStringLiteral("ZIP extraction failed (exit code: 7).\nfirst line\n  second\n"), false},
        PlayedExit{"FullDiskInCapitals", "err Write failed: ERROR 112\nexit 1", false,
                   QStringLiteral("Windows needs more free space to prepare the files required for setup.\n\n"
                                  "Please free up space on the system drive and try again."),
                   false}),
    [](const ::testing::TestParamInfo<PlayedExit> &info) { return std::string(info.param.name); });

// Uses a real extraction, so the count comes from unpacked files. The folders b, f and f/g add
// nothing to the five, and 10 + 5 / 5 gives the expected 11 percent.
TEST_F(PowerShellExtraction, ProgressTickAfterTwoSecondsCountsTheExtractedFiles)
{
    ZipArchiveBuilder archive;
    for (const char *name : {"a", "b/c", "b/d", "e", "f/g/h"})
        archive.addFile(name, "x");
    ASSERT_TRUE(archive.writeTo(path("package.zip")));
    // The marker is printed before the pause, so 90 is reported first and the tick then falls back
    // to 11. The pause of 2600 has to outlast the two seconds before the tick.
    play("extract\nout EXTRACT_DONE\nsleep 2600");

    const ExtractionLog log = runExtraction(path("package.zip"), path("stage"));

    EXPECT_TRUE(log.finished());
    const qsizetype tick = log.events.indexOf(QStringLiteral("file Extracting files... (5 files)"));
    // Stops here when the entry is missing, as tick - 1 would then be no valid index.
    ASSERT_GT(tick, 0) << log.events.join(" | ").toStdString();
    EXPECT_EQ(log.events.at(tick - 1), QStringLiteral("progress 11"));
    EXPECT_LT(log.events.indexOf(QStringLiteral("progress 90")), tick - 1) << "the estimate is not forced to rise";
}

} // namespace
