/*
 * Runs ZIP extraction from start to end and checks both the order of the reported events and what
 * lands on disk. A test prepares an archive, hands it to runExtraction and compares the returned
 * log, which keeps the events seen before the call returned apart from the full list. Some tests
 * let the real interpreter unpack; others first replace it with a shell script, so that exit code,
 * marker line and standard error can be chosen. Replacing or removing the interpreter has to come
 * before runExtraction, which starts it. The last two tests call the percentage and disk-space
 * helpers directly.
 */
#include "install/ZipExtractor.h"

#include "ExtractionRun.h"
#include "InstallWorld.h"
#include "support/ZipArchiveBuilder.h"

#include <QDirIterator>
#include <QEventLoop>
#include <QStringList>
#include <QTimer>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

using ZipExtractorRun = InstallWorld;

// The archive mixes entries that need separate handling: explicit folders, a backslash used as
// separator, a name made of spaces, and a symbolic link, which must come out as a file holding its
// target text.
TEST_F(ZipExtractorRun, ExtractsNestedEntriesAndReportsEachStage)
{
    ZipArchiveBuilder()
        .addFolder("app/")
        .addFile("app/Kelvane.exe", "exe bytes")
        .addFile("app/lib\\plugin.dll", "plugin")
        .addFile("   ", "blank name is skipped")
        .addFolder("app/empty/")
        .addSymlink("app/link", "/etc/passwd")
        .writeTo(path("package.zip"));

    const ExtractionLog log = runExtraction(path("package.zip"), path("stage/Kelvane-1.0"));

    // Only the two opening events may precede the return of the call. The rest depends on the
    // process and has to arrive later, through the event loop.
    EXPECT_EQ(log.eventsBeforeReturn, (QStringList{"file Extracting archive...", "progress 10"}));
    // Compares just the last five events, because a slow run may put timed progress reports in
    // front of them.
    EXPECT_EQ(log.events.mid(log.events.size() - 5),
              (QStringList{"progress 90", "file Finalizing...", "progress 100", "file Extraction complete.", "finished"}));
    const QString stage = path("stage/Kelvane-1.0");
    // The list holds files only, so the empty folder does not show up here and gets its own check
    // below.
    EXPECT_EQ(filesUnder(stage), (QStringList{"app/Kelvane.exe", "app/lib/plugin.dll", "app/link"}));
    EXPECT_EQ(readFile(stage + "/app/Kelvane.exe"), QByteArray("exe bytes"));
    EXPECT_TRUE(QFileInfo(stage + "/app/empty").isDir());
    EXPECT_FALSE(QFileInfo(stage + "/app/link").isSymLink()) << "links are written as plain files";
    EXPECT_EQ(readFile(stage + "/app/link"), QByteArray("/etc/passwd"));
}

TEST_F(ZipExtractorRun, EmptyArchiveFinishesAfterTheMarker)
{
    ZipArchiveBuilder().writeTo(path("empty.zip"));
    const ExtractionLog log = runExtraction(path("empty.zip"), path("stage"));
    // Without entries the run still reports the marker step at 90, and the destination folder is
    // created although nothing goes into it.
    EXPECT_EQ(log.events, (QStringList{"file Extracting archive...", "progress 10", "progress 90", "file Finalizing...",
                                       "progress 100", "file Extraction complete.", "finished"}));
    EXPECT_TRUE(QFileInfo(path("stage")).isDir());
}

TEST_F(ZipExtractorRun, DestinationWithQuotesBracketsAndShellSyntaxIsThatVeryFolder)
{
    ZipArchiveBuilder().addFile("Kelvane.exe", "exe").writeTo(path("p[1]'s.zip"));
    // The name combines an apostrophe, curly quotes given as UTF-8 bytes, brackets and a command
    // substitution. A shell that expanded it would run touch and leave a file called pwned.
    const QString stage = path(QString::fromUtf8("Kel'vane \xe2\x80\x98x\xe2\x80\x99 [1] $(touch pwned)-1.0"));
    const ExtractionLog log = runExtraction(path("p[1]'s.zip"), stage);
    ASSERT_TRUE(log.finished()) << qPrintable(log.error());
    EXPECT_EQ(readFile(stage + "/Kelvane.exe"), QByteArray("exe"));
    EXPECT_FALSE(QFileInfo::exists(path("pwned")));
}

TEST_F(ZipExtractorRun, RelativeDestinationCountsFromTheCurrentFolderAndPathsAreArguments)
{
    const QString argumentsFile = path("arguments");
    // Prints arguments 1, 2, 4, 5 and 6, one per line. The third is left out because it is the
    // program text that follows -c. The output path stands in single quotes, so it must not
    // contain one itself.
    scriptInterpreter("for a in \"$1\" \"$2\" \"$4\" \"$5\" \"$6\"; do printf '%s\\n' \"$a\"; done > '"
                      + argumentsFile.toUtf8() + "'");
    // The current folder belongs to the whole process, so it is put back right after the run,
    // before any check.
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(path(".")));
    const ExtractionLog log = runExtraction(QStringLiteral("pkg.zip"), QStringLiteral("rel/stage"));
    QDir::setCurrent(previous);

    EXPECT_TRUE(log.finished());
    // Both paths are passed as given, and the destination once more in absolute form. The final
    // newline would give an empty last part, which SkipEmptyParts drops.
    EXPECT_EQ(QString::fromUtf8(readFile(argumentsFile)).split('\n', Qt::SkipEmptyParts),
              (QStringList{"-I", "-c", "pkg.zip", "rel/stage", QDir(path("rel/stage")).absolutePath()}));
    // The scripted interpreter creates no folder, so this one has to exist without its help.
    EXPECT_TRUE(QFileInfo(path("rel/stage")).isDir());
}

#ifndef _WIN32
// Windows has no such bits.
struct RecordedMode {
    const char *name;
    quint32 recorded; // permission bits of the entry's Unix mode; 0 for none
    QFile::Permissions written;
};

// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of
// RecordedMode. Without it, a failing case would be printed as the raw bytes of the struct.
void PrintTo(const RecordedMode &row, std::ostream *out)
{
    *out << row.name;
}

class FileModeFromTheArchive : public InstallWorld, public ::testing::WithParamInterface<RecordedMode> {};

// The expected result is the recorded mode limited to 0755: 0755 and 0700 stay as they are, while
// 04777 becomes 0755. A recorded 0 means that there is no mode, and the file gets 0644.
TEST_P(FileModeFromTheArchive, KeepsTheRecordedBitsUpToRwxrXrX)
{
    ZipArchiveBuilder().addFile("bin/tool", "#!/bin/sh\n", GetParam().recorded).writeTo(path("package.zip"));
    // A umask that would take the bits away again plays no part.
    const mode_t previous = ::umask(077);
    // The interpreter inherits the umask, under which a plainly created 0755 file would end up as
    // 0700. The old value returns before the ASSERT, which can leave the function.
    const ExtractionLog log = runExtraction(path("package.zip"), path("stage"));
    ::umask(previous);
    ASSERT_TRUE(log.finished()) << qPrintable(log.error());

    // Qt also reports separate flags for the current user. They are masked out so that only owner,
    // group and other are compared.
    const QFile::Permissions ownerGroupOther = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
        | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;
    EXPECT_EQ(QFile::permissions(path("stage/bin/tool")) & ownerGroupOther, GetParam().written);
}

constexpr QFile::Permissions rwxrxrx = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
    | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;
constexpr QFile::Permissions rwrr = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;

INSTANTIATE_TEST_SUITE_P(
    Modes, FileModeFromTheArchive,
    ::testing::Values(RecordedMode{"Executable", 0755, rwxrxrx},
                      RecordedMode{"Plain", 0644, rwrr},
                      RecordedMode{"OwnerOnly", 0700, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner},
                      RecordedMode{"WritableByAllAndSetUserId", 04777, rwxrxrx},
                      RecordedMode{"NoUnixModeRecorded", 0, rwrr}),
    [](const ::testing::TestParamInfo<RecordedMode> &info) { return std::string(info.param.name); });
#endif

struct HostileEntry {
    const char *name;
    // The name as stored in the archive, backslashes included. The error text must repeat it
    // unchanged.
    QByteArray entryName;
    const char *message;
};

class HostileEntryName : public InstallWorld, public ::testing::WithParamInterface<HostileEntry> {};

TEST_P(HostileEntryName, IsRefusedAndNothingIsExtracted)
{
    // The refused entry sits between two ordinary ones. Since not even the first may be on disk
    // afterwards, the names have to be checked before anything is written.
    ZipArchiveBuilder()
        .addFile("Kelvane.exe", "exe")
        .addFile(GetParam().entryName, "evil")
        .addFile("later.txt", "x")
        .writeTo(path("hostile.zip"));

    const ExtractionLog log = runExtraction(path("hostile.zip"), path("stage/app"));

    // The two-argument arg() fills both places in one pass, so a percent sign in an entry name
    // could not be taken for a placeholder.
    EXPECT_EQ(log.error(), QStringLiteral("ZIP extraction failed (exit code: 1).\n%1%2\n")
                               .arg(QLatin1String(GetParam().message), QString::fromUtf8(GetParam().entryName)));
    EXPECT_FALSE(log.finished());
    EXPECT_FALSE(log.events.contains(QStringLiteral("file Finalizing...")));
    // Looks in the parent of the destination: from stage/app, "../evil.txt" would land at
    // stage/evil.txt and be found here.
    EXPECT_EQ(filesUnder(path("stage")), QStringList());
}

// The message tells which check refused the name. The first looks at the text alone, so even
// "notes..txt" fails for its two dots. The last two rows pass it and are caught by the resolved
// path: "." gives the destination itself, which does not count as inside it.
INSTANTIATE_TEST_SUITE_P(
    Names, HostileEntryName,
    ::testing::Values(
        HostileEntry{"ParentTraversal", "../evil.txt", "Unsafe ZIP entry: "},
        HostileEntry{"BackslashTraversal", "app\\..\\..\\evil.txt", "Unsafe ZIP entry: "},
        HostileEntry{"TwoDotsInsideAName", "notes..txt", "Unsafe ZIP entry: "},
        HostileEntry{"AbsolutePath", "/tmp/evil.txt", "Unsafe ZIP entry: "},
        HostileEntry{"UncPath", "\\\\server\\share\\evil.txt", "Unsafe ZIP entry: "},
        HostileEntry{"DriveLetter", "C:evil.txt", "Unsafe ZIP entry: "},
        HostileEntry{"ColonInside", "app/file.txt:stream", "Unsafe ZIP entry: "},
        HostileEntry{"SingleLeadingBackslash", "\\evil.txt", "ZIP entry escapes destination: "},
        HostileEntry{"CurrentFolderItself", ".", "ZIP entry escapes destination: "}),
    [](const ::testing::TestParamInfo<HostileEntry> &info) { return std::string(info.param.name); });

TEST_F(ZipExtractorRun, UnreadableArchiveFailsWithTheInterpretersDescription)
{
    writeFile(path("broken.zip"), "this is not a zip archive");
    const ExtractionLog broken = runExtraction(path("broken.zip"), path("stage1"));
    // The exception's type and message make up the whole detail, with no traceback before them.
    EXPECT_EQ(broken.error(), QStringLiteral("ZIP extraction failed (exit code: 1).\nBadZipFile: File is not a zip file\n"));

    const ExtractionLog missing = runExtraction(path("missing.zip"), path("stage2"));
    // Matched by prefix only, since the rest of the line is worded by the system.
    EXPECT_TRUE(missing.error().startsWith(QStringLiteral("ZIP extraction failed (exit code: 1).\nFileNotFoundError: ")))
        << qPrintable(missing.error());
}

TEST_F(ZipExtractorRun, MissingInterpreterFailsBeforeExtractReturns)
{
    removeInterpreter();
    ZipArchiveBuilder().addFile("Kelvane.exe", "exe").writeTo(path("package.zip"));
    const ExtractionLog log = runExtraction(path("package.zip"), path("stage"));
    EXPECT_EQ(log.eventsBeforeReturn,
              (QStringList{"file Extracting archive...", "progress 10", QStringLiteral("error ") + StartFailure}));
    // Nothing may follow the start failure, neither a second error nor "finished".
    EXPECT_EQ(log.events, log.eventsBeforeReturn);
}

struct ScriptedExit {
    const char *name;
    QByteArray script;
    bool succeeds;
    QString error;    // the whole text, or a prefix when it ends in "*"
    // Independent of success: a run can print the marker and still fail.
    bool markerSeen;
};

class ScriptedInterpreter : public InstallWorld, public ::testing::WithParamInterface<ScriptedExit> {};

TEST_P(ScriptedInterpreter, ExitStatusAndStandardErrorDecideTheOutcome)
{
    // No package.zip is written, since the scripts ignore their arguments. The outcome therefore
    // rests on the script alone.
    scriptInterpreter(GetParam().script);
    const ExtractionLog log = runExtraction(path("package.zip"), path("stage"));

    EXPECT_EQ(log.finished(), GetParam().succeeds);
    // chopped(1) removes the "*" before the prefix comparison. An empty expected text takes the
    // other branch and demands that there be no error text.
    if (GetParam().error.endsWith('*'))
        EXPECT_TRUE(log.error().startsWith(GetParam().error.chopped(1))) << qPrintable(log.error());
    else
        EXPECT_EQ(log.error(), GetParam().error);
    EXPECT_EQ(log.events.contains(QStringLiteral("file Finalizing...")), GetParam().markerSeen);
    EXPECT_EQ(log.events.contains(QStringLiteral("progress 100")), GetParam().succeeds);
}

// The marker only triggers "Finalizing..."; the exit status decides success. With empty standard
// error a fixed hint fills in the detail. The 0.2 second pause makes the two error lines likely to
// arrive in separate reads, which must be joined with leading spaces kept. A full-disk phrase
// replaces the entire message, exit code included.
INSTANTIATE_TEST_SUITE_P(
    Exits, ScriptedInterpreter,
    ::testing::Values(
        ScriptedExit{"ZeroWithoutMarkerSucceeds", "exit 0", true, QString(), false},
        ScriptedExit{"LowerCaseMarkerIsNoMarker", "echo extract_done", true, QString(), false},
        ScriptedExit{"MarkerThenExitOneFails", "echo EXTRACT_DONE; exit 1", false,
                     QStringLiteral("ZIP extraction failed (exit code: 1).\nMake sure PowerShell is available on this system."), true},
        ScriptedExit{"CrashFails", "echo EXTRACT_DONE; kill -KILL $$", false,
                     QStringLiteral("ZIP extraction failed (exit code: *"), true},
        ScriptedExit{"StandardErrorKeptWholeAndInOrder",
                     "printf 'first line\\n' >&2; sleep 0.2; printf '  second\\n' >&2; exit 7", false,
                     QStringLiteral("ZIP extraction failed (exit code: 7).\nfirst line\n  second\n"), false},
        ScriptedExit{"FullDiskInCapitals", "echo 'Write failed: ERROR 112' >&2; exit 1", false,
                     QStringLiteral("Windows needs more free space to prepare the files required for setup.\n\n"
                                    "Please free up space on the system drive and try again."), false}),
    [](const ::testing::TestParamInfo<ScriptedExit> &info) { return std::string(info.param.name); });

TEST_F(ZipExtractorRun, ProgressTickAfterTwoSecondsCountsTheFilesOnDiskEvenBelowTheMarkersNinety)
{
    // Argument 6 is the absolute destination. The script puts f1 to f4 in sub and one file at the
    // top, five in total; the file in the hidden folder must not count. Sleeping 2.6 seconds keeps
    // the process alive past the two-second tick.
    scriptInterpreter("echo EXTRACT_DONE; mkdir -p \"$6/sub\" \"$6/.hidden\"; for i in 1 2 3 4; do : > \"$6/sub/f$i\"; done; "
                      ": > \"$6/top\"; : > \"$6/.hidden/not counted\"; sleep 2.6");
    const ExtractionLog log = runExtraction(path("package.zip"), path("stage"));
    EXPECT_TRUE(log.finished());
    const qsizetype tick = log.events.indexOf(QStringLiteral("file Extracting files... (5 files)"));
    // Has to be fatal: a missing entry gives -1, and the next check reads the event at tick - 1.
    ASSERT_GT(tick, 0) << qPrintable(log.events.join(" | "));
    EXPECT_EQ(log.events.at(tick - 1), QStringLiteral("progress 11"));
    EXPECT_LT(log.events.indexOf(QStringLiteral("progress 90")), tick - 1) << "the estimate is not forced to rise";
}

TEST(ExtractionProgress, FileCountsMapToTenThroughNinety)
{
    // The pairs fit 10 + files / 5 in whole numbers with a ceiling of 90: 4 files add 0, 5 add 1,
    // 399 add 79 and 400 add 80.
    const QList<QPair<int, int>> cases{{0, 10}, {4, 10}, {5, 11}, {399, 89}, {400, 90}, {1000, 90}};
    for (const auto &[files, percent] : cases)
        EXPECT_EQ(ZipExtraction::progressForFileCount(files), percent) << files << " files";
}

TEST(DiskSpaceError, RecognisesTheFullDiskPhrasesInAnyCase)
{
    // The hexadecimal code belongs here because its low part, 0x70, is 112, the same number as in
    // "Error 112".
    for (const char *text : {"Disk full", "NOT ENOUGH SPACE on volume", "[Errno 28] No space left on device",
                             "insufficient disk space", "There is not enough space on the disk.",
                             "HRESULT 0x80070070", "Error 112"})
        EXPECT_TRUE(InstallSpaceUtils::looksLikeDiskSpaceError(QString::fromUtf8(text))) << text;
    // Near misses: a doubled space breaks the phrase, and "error 11" is only the beginning of the
    // number that counts.
    for (const char *text : {"", "File is not a zip file", "disk  full", "error 11"})
        EXPECT_FALSE(InstallSpaceUtils::looksLikeDiskSpaceError(QString::fromUtf8(text))) << text;
}

} // namespace
