/*
 * Exercises SecurityManager's file checks against real files in temporary folders, and its
 * extraction path check against entry names and linked folders. The file checks share one fixture,
 * which writes the input files and gathers the texts the manager emits; a test then compares both
 * the returned verdict and the exact ordered list of texts. Expected texts hold "%1" where the
 * path belongs, because the path is known only once the temporary folder exists. The extraction
 * checks call a static function, so they look at its answer alone. Most cases sit in tables whose
 * first field becomes the test name, which therefore has to be unique and made of letters and
 * digits.
 */
#include "service/SecurityManager.h"

#include "support/FileFlags.h"
#include "support/QtPrinting.h"
#include "support/PeFileBuilder.h"
#include "support/UnopenableFile.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <optional>
#include <thread>

#include <gtest/gtest.h>


namespace {

using Security::SecurityManager;

// Published SHA-256 test vectors.
const QString AbcDigest = QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
const QString EmptyDigest = QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
const QString MillionADigest = QStringLiteral("cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");

// Event texts name the checked path as "%1".
QList<QString> withPath(QList<QString> events, const QString &path)
{
    // The reference is non-const so the replacement lands in the by-value copy; the case table
    // stays untouched. Texts without "%1" pass through unchanged, so pathless events can share a
    // list with the others.
    for (QString &event : events)
        event.replace(QLatin1String("%1"), path);
    return events;
}

// Each test gets a fresh folder, manager and event list, so an expected list covers exactly the
// calls made in that test.
class FileChecks : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure here keeps the test body from running, so no test writes into a folder
        // that was not created.
        ASSERT_TRUE(dir.isValid());
        // A functor connected without a context object runs directly in the emitting call, so the
        // list is complete as soon as the manager's method returns and no event loop is needed.
        QObject::connect(&manager, &SecurityManager::securityEvent,
                         [this](const QString &event) { events << event; });
    }

    // Creates or overwrites a file and returns its full path. A name such as "Cache/package.zip"
    // works only if the subfolder exists already, since opening a file for writing does not create
    // folders.
    QString write(const QString &name, const QByteArray &content)
    {
        const QString path = dir.filePath(name);
        QFile file(path);
        // EXPECT is used because the ASSERT macros return without a value and cannot stand in a
        // function that returns a string. The file is closed when it goes out of scope, which
        // flushes the content before the manager reads it.
        EXPECT_TRUE(file.open(QIODevice::WriteOnly) && file.write(content) == content.size()) << name.toStdString();
        return path;
    }

    QTemporaryDir dir;
    SecurityManager manager;
    QList<QString> events;
};

// ---- verifyFileSize ----

struct SizeCase {
    const char *name;
    qint64 fileBytes; // -1: no file
    qint64 expected;
    // Percentage of the expected size, not a byte count: with 1000 expected, 25.0 admits a
    // deviation of 250 bytes either way.
    double tolerance;
    bool result;
    // Empty for accepted sizes, because a size check that passes is expected to stay silent.
    QList<QString> events;
};

class FileSizeCheck : public FileChecks, public ::testing::WithParamInterface<SizeCase>
{
};

TEST_P(FileSizeCheck, AcceptsDeviationUpToTolerance)
{
    const SizeCase &c = GetParam();
    // Zero is a real case that creates an empty file; only a negative count leaves the path
    // without a file.
    const QString path = c.fileBytes < 0 ? dir.filePath(QStringLiteral("absent.zip"))
                                         : write(QStringLiteral("package.zip"), QByteArray(c.fileBytes, 'z'));
    EXPECT_EQ(manager.verifyFileSize(path, c.expected, c.tolerance), c.result);
    EXPECT_EQ(events, withPath(c.events, path));
}

const QString InvalidSize = QStringLiteral("Invalid input for size verification: %1");

INSTANTIATE_TEST_SUITE_P(
    Cases, FileSizeCheck,
    ::testing::Values(
        SizeCase{"ExactSizeWithZeroTolerance", 1000, 1000, 0.0, true, {}},
        SizeCase{"OneByteOverWithZeroTolerance", 1001, 1000, 0.0, false, {"File size mismatch: expected 1000, got 1001"}},
        SizeCase{"DeviationEqualToTolerancePasses", 1250, 1000, 25.0, true, {}},
        SizeCase{"DeviationJustAboveToleranceFails", 1251, 1000, 25.0, false, {"File size mismatch: expected 1000, got 1251"}},
        SizeCase{"SmallerFileCountsAsAbsoluteDeviation", 750, 1000, 25.0, true, {}},
        SizeCase{"SmallerFileBeyondTolerance", 749, 1000, 25.0, false, {"File size mismatch: expected 1000, got 749"}},
        SizeCase{"EmptyFileDeviatesByAHundredPercent", 0, 1000, 99.9, false, {"File size mismatch: expected 1000, got 0"}},
        SizeCase{"EmptyFileWithinAHundredPercent", 0, 1000, 100.0, true, {}},
        SizeCase{"SizesBeyondFourGigabytesAsExpected", 10, 5000000000LL, 0.0, false,
                 {"File size mismatch: expected 5000000000, got 10"}},
        SizeCase{"ZeroExpectedSizeIsInvalid", 1000, 0, 50.0, false, {InvalidSize}},
        SizeCase{"NegativeExpectedSizeIsInvalid", 1000, -1000, 50.0, false, {InvalidSize}},
        SizeCase{"MissingFileIsInvalid", -1, 1000, 50.0, false, {InvalidSize}},
        SizeCase{"ToleranceThatIsNotANumberAcceptsNothing", 1000, 1000, std::nan(""), false,
                 {"File size mismatch: expected 1000, got 1000"}}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- verifyDownloadedFile ----

struct DigestCase {
    const char *name;
    QByteArray content;
    // Hexadecimal text, passed to the manager exactly as written here, including its letter case
    // and blanks.
    QString expected;
    bool result;
    QList<QString> events;
};

class DownloadedFileCheck : public FileChecks, public ::testing::WithParamInterface<DigestCase>
{
};

// The path is written first and put into the expected texts afterwards, so a success text naming a
// different file fails the test too.
TEST_P(DownloadedFileCheck, ComparesDigestInAnyLetterCase)
{
    const DigestCase &c = GetParam();
    const QString path = write(QStringLiteral("package.zip"), c.content);
    EXPECT_EQ(manager.verifyDownloadedFile(path, c.expected), c.result);
    EXPECT_EQ(events, withPath(c.events, path));
}

const QString Verified = QStringLiteral("File hash verified successfully: %1");
const QString Mismatch = QStringLiteral("Hash mismatch for %1");

// Letter case is ignored but nothing else is: one leading blank turns a matching digest into a
// mismatch. A file of zero bytes is valid content with a digest of its own, whereas an empty
// expected digest is refused with a text that names no path. The million-byte content makes a
// digest taken over just the first part of a file show up as a mismatch.
INSTANTIATE_TEST_SUITE_P(
    Cases, DownloadedFileCheck,
    ::testing::Values(DigestCase{"Abc", "abc", AbcDigest, true, {Verified}},
                      DigestCase{"UpperCaseExpectedDigest", "abc", AbcDigest.toUpper(), true, {Verified}},
                      DigestCase{"ZeroByteFile", QByteArray(), EmptyDigest, true, {Verified}},
                      DigestCase{"MillionLettersAcrossChunks", QByteArray(1000000, 'a'), MillionADigest, true, {Verified}},
                      DigestCase{"BlankAroundDigestIsNotTrimmed", "abc", QLatin1Char(' ') + AbcDigest, false, {Mismatch}},
                      DigestCase{"OtherContent", "abd", AbcDigest, false, {Mismatch}},
                      DigestCase{"EmptyDigestRefused", "abc", QString(), false, {"No hash provided for verification"}}),
    [](const auto &info) { return std::string(info.param.name); });

// Covers two ways for opening to fail, an absent file and a folder. Both must report the opening
// failure rather than a mismatch, and the list keeps the order of the two calls.
TEST_F(FileChecks, DownloadedFileThatCannotBeOpened)
{
    const QString missing = dir.filePath(QStringLiteral("absent.zip"));
    EXPECT_FALSE(manager.verifyDownloadedFile(missing, AbcDigest));
    EXPECT_FALSE(manager.verifyDownloadedFile(dir.path(), AbcDigest));
    EXPECT_EQ(events, (QList<QString>{"Cannot open file for verification: " + missing,
                                      "Cannot open file for verification: " + dir.path()}));
}

// The file is absent on purpose. If opening came before the digest test, the event would be about
// the file, so the single text fixes the order of the two steps.
TEST_F(FileChecks, EmptyDigestIsRefusedBeforeTheFileIsLookedAt)
{
    EXPECT_FALSE(manager.verifyDownloadedFile(dir.filePath(QStringLiteral("absent.zip")), QString()));
    EXPECT_EQ(events, QList<QString>{"No hash provided for verification"});
}

// Outside Windows a backslash is an ordinary file name character, so these calls succeed there
// only if the manager converts the separators before touching the disk.
TEST_F(FileChecks, FilePathsWithBackslashesAsOnWindows)
{
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("Cache")));
    write(QStringLiteral("Cache/package.zip"), QByteArray(1000, 'a'));
    const QString windowsStyle = dir.path() + QStringLiteral("\\Cache\\package.zip");
    EXPECT_TRUE(manager.verifyFileSize(windowsStyle, 1000, 0.0));
    EXPECT_TRUE(manager.verifyDownloadedFile(windowsStyle, QString::fromLatin1(
        QCryptographicHash::hash(QByteArray(1000, 'a'), QCryptographicHash::Sha256).toHex())));
    // One text for two calls, since the passing size check emits nothing. The path appears in the
    // caller's spelling, backslashes included, not in the converted form.
    EXPECT_EQ(events, QList<QString>{"File hash verified successfully: " + windowsStyle});
}

// ---- verifyInstalledExecutable ----

enum class Content { PeImage, PeImageOneByteShort, NotMz, NotMzOneByteShort, NoFile };

// The file's own name and the expected name are separate fields because both influence the
// outcome: they are compared with each other, and their ".exe" endings decide whether the header
// is examined.
struct ExecutableCase {
    const char *name;
    const char *fileName;
    Content content;
    QString expectedName;
    bool giveDigest;   // the file's own digest
    QString digest;    // used when giveDigest is false
    bool result;
    QList<QString> events;
};

// Pads with zeros or cuts to exactly 1024 bytes, the smallest size the executable check accepts.
// The qMax keeps the padding length from going negative when the builder already returns more than
// that.
QByteArray peImage()
{
    QByteArray bytes = PeFileBuilder::build({1, 2, 3, 4}).bytes;
    bytes.append(QByteArray(qMax(0, 1024 - int(bytes.size())), '\0'));
    return bytes.left(1024);
}

// The variants differ from the accepted image in one respect at a time, or in both: a first byte
// other than the 'M' of the "MZ" signature, and a length of 1023, one below the limit. NoFile
// leaves the switch and yields empty bytes, which the test does not write.
QByteArray contentOf(Content content)
{
    QByteArray notMz = peImage();
    notMz[0] = 'P';
    switch (content) {
    case Content::PeImage: return peImage();
    case Content::PeImageOneByteShort: return peImage().left(1023);
    case Content::NotMz: return notMz;
    case Content::NotMzOneByteShort: return notMz.left(1023);
    case Content::NoFile: break;
    }
    return QByteArray();
}

class InstalledExecutableCheck : public FileChecks, public ::testing::WithParamInterface<ExecutableCase>
{
};

TEST_P(InstalledExecutableCheck, ChecksPresenceNameSizeHeaderAndDigest)
{
    const ExecutableCase &c = GetParam();
    const QString fileName = QString::fromUtf8(c.fileName);
    const QByteArray content = contentOf(c.content);
    const QString path = c.content == Content::NoFile ? dir.filePath(fileName) : write(fileName, content);
    // The digest comes from the bytes in memory rather than from the written file, so it is
    // independent of how the manager reads the disk. When giveDigest is set, the digest field of
    // the case is ignored.
    const QString digest = c.giveDigest
        ? QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex())
        : c.digest;

    EXPECT_EQ(manager.verifyInstalledExecutable(path, c.expectedName, digest), c.result);
    EXPECT_EQ(events, withPath(c.events, path));
}

const QString ExeVerified = QStringLiteral("Installed executable verified: %1");
const QString StructuralOnly = QStringLiteral("Installed executable hash was not provided; structural checks only");
const QString TooSmall = QStringLiteral("Installed executable is unexpectedly small");
const QString BadHeader = QStringLiteral("Installed executable PE header is invalid");

// The tables pin down when the "MZ" test applies. With no expected name the file's own suffix
// decides: "Kelvane.Exe" is examined and "Kelvane.dll" is not. The expected name "KELVANE.EXE"
// asks for it, while "kelvane" for a file without a suffix does not. The size limit holds
// regardless of suffix, as the 1023-byte ".dat" file shows. An absent digest still allows
// acceptance but adds a text saying so, and a wrong digest gives two texts, the general mismatch
// followed by the executable's own failure.
INSTANTIATE_TEST_SUITE_P(
    Cases, InstalledExecutableCheck,
    ::testing::Values(
        ExecutableCase{"VerifiedWithItsDigest", "Kelvane.exe", Content::PeImage, "Kelvane.exe", true, {}, true,
                       {"File hash verified successfully: %1", ExeVerified}},
        ExecutableCase{"NoDigestGivesStructuralChecksOnly", "Kelvane.exe", Content::PeImage, "Kelvane.exe", false, {},
                       true, {StructuralOnly, ExeVerified}},
        ExecutableCase{"NameDiffersOnlyInCase", "kelvane.EXE", Content::PeImage, "Kelvane.exe", false, {}, true,
                       {StructuralOnly, ExeVerified}},
        ExecutableCase{"EmptyExpectedNameTakesAnyName", "Other.exe", Content::PeImage, QString(), false, {}, true,
                       {StructuralOnly, ExeVerified}},
        ExecutableCase{"Missing", "Kelvane.exe", Content::NoFile, "Kelvane.exe", false, {}, false,
                       {"Installed executable not found: %1"}},
        ExecutableCase{"OtherName", "Kelvane2.exe", Content::PeImage, "Kelvane.exe", false, {}, false,
                       {"Installed executable name mismatch"}},
        ExecutableCase{"SmallerThan1024Bytes", "Kelvane.exe", Content::PeImageOneByteShort, "Kelvane.exe", false, {},
                       false, {TooSmall}},
        ExecutableCase{"SmallNonExecutableFailsToo", "Kelvane.dat", Content::NotMzOneByteShort, QString(), false, {},
                       false, {TooSmall}},
        ExecutableCase{"ExeWithoutMz", "Kelvane.exe", Content::NotMz, "KELVANE.EXE", false, {}, false, {BadHeader}},
        ExecutableCase{"ExeSuffixWithoutMzAndNoExpectedName", "Kelvane.Exe", Content::NotMz, QString(), false, {},
                       false, {BadHeader}},
        ExecutableCase{"ExpectedNameWithoutExeSkipsHeader", "Kelvane", Content::NotMz, "kelvane", false, {}, true,
                       {StructuralOnly, ExeVerified}},
        ExecutableCase{"OtherSuffixAndNoExpectedNameSkipsHeader", "Kelvane.dll", Content::NotMz, QString(), false, {},
                       true, {StructuralOnly, ExeVerified}},
        ExecutableCase{"WrongDigest", "Kelvane.exe", Content::PeImage, "Kelvane.exe", false, AbcDigest, false,
                       {"Hash mismatch for %1", "Installed executable hash validation failed"}}),
    [](const auto &info) { return std::string(info.param.name); });

// A folder exists and has a size (4096 on ext4, more with enough entries; none on Windows, where
// a size within the tolerance of none is claimed), but it is no file; a name without ".exe" skips
// the header test that would otherwise catch it.
TEST_F(FileChecks, AFolderFailsTheFileChecksAsAMissingFile)
{
    const QString path = dir.filePath(QStringLiteral("Kelvane"));
    QDir folder(dir.path());
    ASSERT_TRUE(folder.mkdir(QStringLiteral("Kelvane")));
    // The entries make the folder itself larger on file systems whose folder size grows with its
    // content, so that it clears the 1024-byte limit and cannot be refused merely for being small.
    for (int i = 0; i < 64; ++i)
        ASSERT_TRUE(folder.mkdir(QStringLiteral("Kelvane/entry-with-a-long-name-%1").arg(i)));
#ifdef Q_OS_WIN
    ASSERT_EQ(QFileInfo(path).size(), 0);
    // Windows reports 0 for the folder, which deviates from 4096 by 100 percent and so lies within
    // the 1000 percent used below. The size arithmetic alone would therefore accept the folder.
    const qint64 folderSize = 4096;
#else
    const qint64 folderSize = QFileInfo(path).size();
    ASSERT_GE(folderSize, 1024);
#endif

    // Neither call can fail on the name: the first expects none, and the second differs from the
    // folder's name only in case. The refusal has to come from the folder not being a file.
    EXPECT_FALSE(manager.verifyInstalledExecutable(path, QString(), QString()));
    EXPECT_FALSE(manager.verifyInstalledExecutable(path, QStringLiteral("kelvane"), QString()));
    EXPECT_FALSE(manager.verifyFileSize(path, folderSize, 1000.0));
    EXPECT_EQ(events, (QList<QString>{"Installed executable not found: " + path, "Installed executable not found: " + path,
                                      "Invalid input for size verification: " + path}));
}

TEST_F(FileChecks, InstalledExecutableThatCannotBeOpened)
{
    const QString path = write(QStringLiteral("Kelvane.exe"), contentOf(Content::PeImage));
    // Starts as true so that only an actual refusal by the manager can satisfy the expectation
    // after the block.
    bool accepted = true;
    {
        // The block limits how long the file is held, so the hold ends before the fixture removes
        // the temporary folder. No digest is given, so the failure to open has to be noticed even
        // when there is nothing to hash.
        const UnopenableFile held(path);
        ASSERT_TRUE(held.isHeld());
        accepted = manager.verifyInstalledExecutable(path, QStringLiteral("Kelvane.exe"), QString());
    }
    EXPECT_FALSE(accepted);
    EXPECT_EQ(events, QList<QString>{"Installed executable could not be opened: " + path});
}

// A rejected executable must stay on disk with identical bytes. The digest of other content is
// used because that refusal comes after the structural checks have passed.
TEST_F(FileChecks, InstalledExecutableCheckLeavesTheFileAlone)
{
    const QByteArray content = contentOf(Content::PeImage);
    const QString path = write(QStringLiteral("Kelvane.exe"), content);
    EXPECT_FALSE(manager.verifyInstalledExecutable(path, QStringLiteral("Kelvane.exe"), AbcDigest));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), content);
}

// ---- isSafeExtractPath ----

struct EntryCase {
    const char *name;
    QString entry;
    bool safe;
};

class ExtractEntryPath : public ::testing::TestWithParam<EntryCase>
{
};

// The folder exists but stays empty, so the accepted entries name files and subfolders that are
// still to be created. An entry must not be refused merely because its parents do not exist yet.
TEST_P(ExtractEntryPath, StaysInsideTheFolder)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    EXPECT_EQ(SecurityManager::isSafeExtractPath(GetParam().entry, dir.path()), GetParam().safe);
}

// Two dots in a row are refused anywhere: "bin/../Kelvane.exe" would end up inside the folder and
// "Kelvane..exe" has no parent step, yet both fail. A colon is refused wherever it stands, which
// covers drives as well as stream names. Control characters end at 0x1f, so 0x7f passes. The
// literal is split after "\x1f" because a hex escape takes in following hex digits and would
// swallow the 'b'. The NUL case is joined from pieces because conversion from a plain C string
// stops at the first NUL.
INSTANTIATE_TEST_SUITE_P(
    Entries, ExtractEntryPath,
    ::testing::Values(EntryCase{"PlainFile", "Kelvane.exe", true},
                      EntryCase{"FoldersAndFile", "bin/plugins/platforms/qwindows.dll", true},
                      EntryCase{"BackslashFolders", "bin\\plugins\\qwindows.dll", true},
                      EntryCase{"LoneDotIsTheFolderItself", ".", true},
                      EntryCase{"CurrentFolderSteps", "./bin/./Kelvane.exe", true},
                      EntryCase{"BlanksAndNonAscii", "Größe/日本語 notes.txt", true},
                      EntryCase{"Empty", "", false},
                      EntryCase{"LeadingSlash", "/etc/passwd", false},
                      EntryCase{"LeadingBackslash", "\\Windows\\System32\\x.dll", false},
                      EntryCase{"UncPath", "\\\\server\\share\\x", false},
                      EntryCase{"DriveLetter", "C:/Windows/x.dll", false},
                      EntryCase{"DriveRelative", "C:x.dll", false},
                      EntryCase{"AlternateDataStream", "Kelvane.exe:hidden", false},
                      EntryCase{"ParentAtStart", "../outside.txt", false},
                      EntryCase{"ParentInside", "bin/../../outside.txt", false},
                      EntryCase{"ParentWithBackslashes", "bin\\..\\..\\outside.txt", false},
                      EntryCase{"ParentThatStaysInside", "bin/../Kelvane.exe", false},
                      EntryCase{"DoubleDotInsideName", "Kelvane..exe", false},
                      EntryCase{"LessThan", "a<b.txt", false},
                      EntryCase{"GreaterThan", "a>b.txt", false},
                      EntryCase{"DoubleQuote", "a\"b.txt", false},
                      EntryCase{"VerticalBar", "a|b.txt", false},
                      EntryCase{"QuestionMark", "a?b.txt", false},
                      EntryCase{"Asterisk", "bin/*.dll", false},
                      EntryCase{"NulCharacter", QStringLiteral("a") + QChar(0) + QStringLiteral("b"), false},
                      EntryCase{"Tab", "a\tb.txt", false},
                      EntryCase{"LastControlCharacter", "a\x1f" "b.txt", false},
                      EntryCase{"DeleteIsNotAControlCharacterHere", "a\x7f" "b.txt", true}),
    [](const auto &info) { return std::string(info.param.name); });

// Folders with links: a folder reached through a link, and links inside the folder.
class ExtractFolderLinks : public ::testing::Test
{
protected:
    // Builds "extract" and "outside" side by side, then four links. "viaLink" leads to "extract"
    // from beside it; inside "extract", "out" leads to the sibling folder, "inner" to
    // "extract/real", and "dangling" to a file in "outside" that is never created. The helper
    // takes the target first and the link second.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        QDir root(dir.path());
        ASSERT_TRUE(root.mkpath(QStringLiteral("extract/real")));
        ASSERT_TRUE(root.mkpath(QStringLiteral("outside")));
        extract = root.filePath(QStringLiteral("extract"));
        ASSERT_TRUE(fileflags::makeSymbolicLink(extract, root.filePath(QStringLiteral("viaLink"))));
        ASSERT_TRUE(fileflags::makeSymbolicLink(root.filePath(QStringLiteral("outside")), extract + QStringLiteral("/out")));
        ASSERT_TRUE(fileflags::makeSymbolicLink(extract + QStringLiteral("/real"), extract + QStringLiteral("/inner")));
        ASSERT_TRUE(fileflags::makeSymbolicLink(root.filePath(QStringLiteral("outside/new.txt")), extract + QStringLiteral("/dangling")));
    }

    // Wine makes the links but shows them to Qt as plain folders; Windows itself shows them.
    bool linksAreVisible() const
    {
        const QFileInfo out(extract + QStringLiteral("/out"));
        // Both sides are made canonical because the temporary folder's own path may contain links;
        // comparing the raw text could then differ although the link resolves correctly.
        return out.isSymLink() && out.canonicalFilePath() == QFileInfo(dir.filePath(QStringLiteral("outside"))).canonicalFilePath();
    }

    QTemporaryDir dir;
    QString extract;
};

// A macro rather than a function, because GTEST_SKIP returns from the function it stands in and a
// helper would only end itself. The do-while form makes it a single statement, which lets it
// follow an if without braces.
#define SKIP_UNLESS_LINKS_ARE_VISIBLE()                                                                            \
    do {                                                                                                          \
        if (!linksAreVisible())                                                                                   \
            GTEST_SKIP() << "this system does not show the test's symbolic links to Qt as links (wine), so they " \
                            "cannot be staged";                                                                   \
    } while (false)

TEST_F(ExtractFolderLinks, FolderReachedThroughALinkRefusesEveryEntry)
{
    SKIP_UNLESS_LINKS_ARE_VISIBLE();
    const QString viaLink = dir.filePath(QStringLiteral("viaLink"));
    EXPECT_FALSE(SecurityManager::isSafeExtractPath(QStringLiteral("Kelvane.exe"), viaLink));
    // The "." entry is acceptable for an ordinary folder, so its refusal here is due to the link
    // alone.
    EXPECT_FALSE(SecurityManager::isSafeExtractPath(QStringLiteral("."), viaLink));
    // Backslashes in the folder separate as on Windows, so the link is still seen.
    QString windowsStyle = viaLink;
    windowsStyle.replace(QLatin1Char('/'), QLatin1Char('\\'));
    EXPECT_FALSE(SecurityManager::isSafeExtractPath(QStringLiteral("Kelvane.exe"), windowsStyle));
    // The same entry with the folder's direct path is accepted, which shows that the refusals
    // above depend on the route and not on the entry or the folder's content.
    EXPECT_TRUE(SecurityManager::isSafeExtractPath(QStringLiteral("Kelvane.exe"), extract));
}

TEST_F(ExtractFolderLinks, LinkInsideTheFolderMustNotLeadOut)
{
    SKIP_UNLESS_LINKS_ARE_VISIBLE();
    // Nothing named "passwd" exists behind the link, so the answer has to come from resolving the
    // part of the path that does exist.
    EXPECT_FALSE(SecurityManager::isSafeExtractPath(QStringLiteral("out/passwd"), extract));
    EXPECT_FALSE(SecurityManager::isSafeExtractPath(QStringLiteral("out"), extract));
    EXPECT_FALSE(SecurityManager::isSafeExtractPath(QStringLiteral("out\\deeper\\file.txt"), extract));
    // Existence tests follow links, so this one looks like a name that is still free. Writing to
    // it would nevertheless create "new.txt" in the outside folder, hence the refusal.
    EXPECT_FALSE(SecurityManager::isSafeExtractPath(QStringLiteral("dangling"), extract));
    // Links are not refused as such: this one resolves to "extract/real", which is still inside.
    EXPECT_TRUE(SecurityManager::isSafeExtractPath(QStringLiteral("inner/file.txt"), extract));
    EXPECT_TRUE(SecurityManager::isSafeExtractPath(QStringLiteral("real/new/file.txt"), extract));
}

// The check on a thread of its own, so that one that never returns fails instead of hanging the
// suite; the thread is left behind then.
std::optional<bool> isSafeWithinTimeLimit(const QString &entry, const QString &folder)
{
    std::promise<bool> promise;
    std::future<bool> answer = promise.get_future();
    // The texts are captured by copy and the promise is moved in, so a thread that outlives this
    // call holds no reference to the caller's variables. The lambda is mutable because set_value
    // changes the promise.
    std::thread([promise = std::move(promise), entry, folder]() mutable {
        promise.set_value(SecurityManager::isSafeExtractPath(entry, folder));
    }).detach();
    // The empty result equals neither true nor false, so a timeout fails the comparison whichever
    // answer the case expects. A future obtained from a promise does not wait in its destructor,
    // so returning here does not block.
    if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
        return std::nullopt;
    return answer.get();
}

struct LongEntryCase {
    const char *name;
    // Either empty or the name of a link in the fixture with a trailing slash.
    const char *prefix;
    int nameUnits; // of the long folder name in the entry
    bool safe;
};

class ExtractLongEntry : public ExtractFolderLinks, public ::testing::WithParamInterface<LongEntryCase>
{
};

// Qt 6.4's QFileInfo::path() returns a path unchanged once its last '/' is past index 32767.
TEST_P(ExtractLongEntry, EndsWithItsAnswer)
{
    const LongEntryCase &c = GetParam();
    // Cases with an empty prefix do not pass through a link, so they still run where links are not
    // shown.
    if (*c.prefix)
        SKIP_UNLESS_LINKS_ARE_VISIBLE();
    // What counts is the slash's position once the folder is put in front. With a 40-character
    // folder path and a joining slash, 32700 letters put the last slash at index 32741, below the
    // limit, and 32760 put it at 32801, beyond it. The folder path ends in "/extract", so the
    // 32760 cases are past the limit even for the shortest temporary path.
    const QString entry = QLatin1String(c.prefix) + QString(c.nameUnits, QLatin1Char('a')) + QStringLiteral("/b");
    EXPECT_EQ(isSafeWithinTimeLimit(entry, extract), std::optional<bool>(c.safe));
}

// The length by itself must not decide the answer: the two link cases have equally long names, and
// only the one whose link leads out is refused.
INSTANTIATE_TEST_SUITE_P(
    Entries, ExtractLongEntry,
    ::testing::Values(LongEntryCase{"Short", "", 200, true},
                      LongEntryCase{"JustBelowTheQtLimit", "", 32700, true},
                      LongEntryCase{"AtTheQtLimit", "", 32760, true},
                      LongEntryCase{"FarBeyondTheQtLimit", "", 70000, true},
                      LongEntryCase{"BeyondTheQtLimitThroughALinkThatLeadsOut", "out/", 32760, false},
                      LongEntryCase{"BeyondTheQtLimitThroughALinkInside", "inner/", 32760, true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ExtractFolder, FolderThatDoesNotExistYetUsesItsAbsolutePath)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Neither "staging" nor the folder below it is created. Qt returns an empty canonical path for
    // something that does not exist, so a comparison resting on that alone could not tell these
    // two entries apart.
    const QString notYet = dir.filePath(QStringLiteral("staging/Kelvane-1.2.3"));
    EXPECT_TRUE(SecurityManager::isSafeExtractPath(QStringLiteral("bin/Kelvane.exe"), notYet));
    EXPECT_FALSE(SecurityManager::isSafeExtractPath(QStringLiteral("../Kelvane.exe"), notYet));
}

} // namespace
