/*
 * Checks the path, disk space and folder operations that an installation rests on, using real
 * temporary folders. The path tests feed in mixed slashes, letter case and dots; the suite for
 * dangerous roots first points the environment variables at a temporary world and then varies the
 * spelling of the paths. The FolderTree tests build small source and target trees and read them
 * back after the call, so the return value and the state of the disk are both checked. Several
 * tests also start with a known error text to see that success leaves it alone.
 */
#include "install/InstallerFileSystem.h"

#include "support/QtPrinting.h"
#include "support/RootedPath.h"
#include "support/ScopedEnvironment.h"
#include "support/TestFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

namespace UpdateCore::InstallerFileSystem {
namespace {

TEST(InstallerNormalizePath, MakesAbsoluteWithSlashesAndCleans)
{
    EXPECT_EQ(normalizePath(QStringLiteral("\\srv\\Apps\\Kelvane\\")), absoluteRootedPath(QStringLiteral("/srv/Apps/Kelvane")));
    EXPECT_EQ(normalizePath(QString()), QString());
    EXPECT_EQ(normalizePath(QStringLiteral("Kelvane")), QDir::currentPath() + QStringLiteral("/Kelvane"));
    EXPECT_EQ(normalizePath(QStringLiteral("/srv//a/./b/../Kelvane")), absoluteRootedPath(QStringLiteral("/srv/a/Kelvane")));
    // With its leading space the text does not begin with a slash, so it counts as relative and
    // the space survives as a folder name of its own.
    EXPECT_EQ(normalizePath(QStringLiteral(" /srv/Kelvane")), QDir::currentPath() + QStringLiteral("/ /srv/Kelvane"))
        << "not trimmed";
}

TEST(UniqueStamp, SeventeenUtcDigitsThatMoveOnWithTime)
{
    const QString first = uniqueStamp();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{17}$")).match(first).hasMatch()) << qPrintable(first);
    // Seventeen digits reach down to milliseconds: four for the year, ten from month to second and
    // three more. A pause of 2 ms is therefore enough to change the stamp.
    QThread::msleep(2);
    EXPECT_NE(uniqueStamp(), first);
}

struct DangerousCase {
    const char *name;
    QString path; // "@" stands for the world folder
    bool dangerous;
};

class DangerousInstallRoot : public ::testing::TestWithParam<DangerousCase>
{
protected:
    // One value ends in a slash and another uses backslashes, so the protected folders need
    // normalising as much as the path under test. "@/program files (x86)", for instance, has to
    // match a variable that holds "Program Files (x86)/".
    void SetUp() override
    {
        const QString root = m_world.path();
        m_environment.set("ProgramFiles", (root + "/Program Files").toUtf8());
        m_environment.set("SystemRoot", (root + "/Windows").toUtf8());
        m_environment.set("ProgramFiles(x86)", (root + "/Program Files (x86)/").toUtf8());
        m_environment.set("USERPROFILE", (root + "\\Users\\Ann").toUtf8());
    }
    QTemporaryDir m_world;
    ScopedEnvironment m_environment;
};

TEST_P(DangerousInstallRoot, RefusesOnlyTheProtectedFoldersThemselves)
{
    QString path = GetParam().path;
    // The parameters are built before the fixture exists, so the name of its temporary folder is
    // filled in here.
    path.replace(QStringLiteral("@"), m_world.path());
    EXPECT_EQ(isDangerousInstallRoot(path), GetParam().dangerous) << qPrintable(path);
}

// Whole paths are matched, not beginnings. "@/Program Files/Orvessa/.." is refused because it
// cleans to "@/Program Files", while a folder one level below is accepted, and so is "Program
// Files Old", which merely shares the prefix.
INSTANTIATE_TEST_SUITE_P(
    Folders, DangerousInstallRoot,
    ::testing::Values(
        DangerousCase{"Empty", QString(), true},
        DangerousCase{"FileSystemRoot", QStringLiteral("/"), true},
        DangerousCase{"FileSystemRootWithBackslash", QStringLiteral("\\"), true},
        DangerousCase{"ProgramFiles", QStringLiteral("@/Program Files"), true},
        DangerousCase{"ProgramFilesUpperCaseBackslashes", QStringLiteral("@/PROGRAM FILES\\"), true},
        DangerousCase{"ProgramFilesDotted", QStringLiteral("@/Program Files/Orvessa/.."), true},
        DangerousCase{"FolderInsideProgramFiles", QStringLiteral("@\\Program Files\\Kelvane"), false},
        DangerousCase{"SystemRootMixedCase", QStringLiteral("@/wINDOWS"), true},
        DangerousCase{"ProgramFilesX86", QStringLiteral("@/program files (x86)"), true},
        DangerousCase{"UserProfile", QStringLiteral("@/Users/Ann/"), true},
        DangerousCase{"Home", QDir::homePath(), true},
        DangerousCase{"Temp", QStandardPaths::writableLocation(QStandardPaths::TempLocation), true},
        DangerousCase{"Sibling", QStringLiteral("@/Program Files Old"), false}),
    [](const ::testing::TestParamInfo<DangerousCase> &info) { return std::string(info.param.name); });

TEST(EnsureInstallLocationHasSpace, MissingLevelsTestTheNearestExistingAncestorsVolume)
{
    QTemporaryDir world;
    QString error = QStringLiteral("untouched");
    EXPECT_TRUE(ensureInstallLocationHasSpace(world.filePath("a/b/c"), 100, &error));
    EXPECT_TRUE(ensureInstallLocationHasSpace(world.filePath("a/b/c"), -5, &error));
    // A path of blanks passes even with 2^62 bytes asked for: with no folder to measure there is
    // no shortage to report.
    EXPECT_TRUE(ensureInstallLocationHasSpace(QStringLiteral("  "), Q_INT64_C(1) << 62, &error));
    EXPECT_EQ(error, QStringLiteral("untouched"));
}

TEST(EnsureInstallLocationHasSpace, MoreThanTheVolumeHoldsFailsWithTheMessage)
{
    QTemporaryDir world;
    const QLocale previous;
    // The pattern below expects a decimal point, so the default locale is set to English for the
    // call. The result goes into a variable and the old locale is put back before the first
    // expectation.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    const QString installPath = world.filePath("Orvessa/Kelvane");
    QString error;
    const bool enough = ensureInstallLocationHasSpace(installPath, Q_INT64_C(1) << 62, &error);
    QLocale::setDefault(previous);

    EXPECT_FALSE(enough);
    // 2^62 bytes divided by 2^60 is 4, hence "4.00 EiB". The available size depends on the
    // machine, so its number and unit are matched loosely. The folder is escaped because dots and
    // backslashes have a meaning in a pattern.
    const QRegularExpression expected(
        QStringLiteral("^There is not enough free space in the selected install location\\.\n\n"
                       "Folder: %1\nAvailable: [0-9.]+ (bytes|[KMGTPE]iB)\nNeeded: 4\\.00 EiB\n\n"
                       "Free up space or choose another install folder and try again\\.$")
            .arg(QRegularExpression::escape(QDir::toNativeSeparators(installPath))));
    EXPECT_TRUE(expected.match(error).hasMatch()) << qPrintable(error);
    EXPECT_FALSE(QFileInfo::exists(installPath));
}

class FolderTree : public ::testing::Test
{
protected:
    QString path(const QString &name) const { return m_world.filePath(name); }
    QTemporaryDir m_world;
};

TEST_F(FolderTree, RenameMovesAFolderAndTreatsAMissingSourceAsDone)
{
    ASSERT_TRUE(writeFile(path("Kelvane/bin/app"), "v1"));
    EXPECT_TRUE(renameDirectory(path("Kelvane"), path("Kelvane.backup.1")));
    EXPECT_EQ(readFile(path("Kelvane.backup.1/bin/app")), QByteArray("v1"));
    EXPECT_FALSE(QFileInfo::exists(path("Kelvane")));

    // A missing source gives true and makes no target, so a caller can move a folder aside without
    // first testing that it exists.
    EXPECT_TRUE(renameDirectory(path("missing"), path("created")));
    EXPECT_FALSE(QFileInfo::exists(path("created")));
}

TEST_F(FolderTree, RenameNeverReplacesAnExistingFolder)
{
    ASSERT_TRUE(writeFile(path("Kelvane/app"), "new"));
    ASSERT_TRUE(writeFile(path("Kelvane.backup/app"), "old"));
    ASSERT_TRUE(QDir().mkpath(path("Empty")));

    EXPECT_FALSE(renameDirectory(path("Kelvane"), path("Kelvane.backup")));
    // An empty target needs its own check, since a plain rename() on POSIX systems replaces an
    // empty directory without an error.
    EXPECT_FALSE(renameDirectory(path("Kelvane"), path("Empty")));
    EXPECT_EQ(readFile(path("Kelvane/app")), QByteArray("new"));
    EXPECT_EQ(readFile(path("Kelvane.backup/app")), QByteArray("old"));
}

TEST_F(FolderTree, RemoveFileForceDeletesReadOnlyHiddenFilesAndOnlyTheLinkOfALink)
{
    ASSERT_TRUE(writeFile(path(".hidden"), "x"));
    // Windows refuses to delete a read-only file, so there the removal takes more than a plain
    // delete.
    ASSERT_TRUE(QFile::setPermissions(path(".hidden"), QFile::ReadOwner));
    EXPECT_TRUE(removeFileForce(path(".hidden")));
    EXPECT_FALSE(QFileInfo::exists(path(".hidden")));

    ASSERT_TRUE(writeFile(path("outside/secret"), "keep"));
    ASSERT_TRUE(QFile::setPermissions(path("outside/secret"), QFile::ReadOwner));
    ASSERT_TRUE(QFile::link(path("outside/secret"), path("link")));
    EXPECT_TRUE(removeFileForce(path("link")));
    EXPECT_FALSE(QFileInfo(path("link")).isSymLink());
    EXPECT_EQ(readFile(path("outside/secret")), QByteArray("keep"));
    // Changing permissions through a link reaches its target. Write bits for group or others would
    // show that forcing the link away had opened up the file behind it.
    EXPECT_FALSE(QFile::permissions(path("outside/secret")) & (QFile::WriteOther | QFile::WriteGroup));

    // A missing file is a failure here, unlike in renameDirectory() and
    // removeDirectoryRecursivelySafe(), which count a missing folder as done.
    EXPECT_FALSE(removeFileForce(path("missing")));
}

TEST_F(FolderTree, CopyReplacesReadOnlyFilesAndKeepsTheRest)
{
    ASSERT_TRUE(writeFile(path("src/Kelvane.exe"), "new exe"));
    // Qt leaves hidden entries out of a listing unless asked for them, and a copy driven by files
    // alone would lose the empty folder made below.
    ASSERT_TRUE(writeFile(path("src/.config"), "hidden"));
    ASSERT_TRUE(writeFile(path("src/lib/deep/plugin.dll"), "plugin"));
    ASSERT_TRUE(QDir().mkpath(path("src/empty")));
    ASSERT_TRUE(writeFile(path("dst/Kelvane.exe"), "old exe"));
    ASSERT_TRUE(QFile::setPermissions(path("dst/Kelvane.exe"), QFile::ReadOwner));
    ASSERT_TRUE(writeFile(path("dst/user.ini"), "kept"));

    QString error = QStringLiteral("untouched");
    EXPECT_TRUE(copyDirectoryContents(path("src"), path("dst"), &error));
    EXPECT_EQ(error, QStringLiteral("untouched"));
    EXPECT_EQ(readFile(path("dst/Kelvane.exe")), QByteArray("new exe"));
    EXPECT_EQ(readFile(path("dst/.config")), QByteArray("hidden"));
    EXPECT_EQ(readFile(path("dst/lib/deep/plugin.dll")), QByteArray("plugin"));
    EXPECT_TRUE(QFileInfo(path("dst/empty")).isDir());
    EXPECT_EQ(readFile(path("dst/user.ini")), QByteArray("kept"));
}

TEST_F(FolderTree, CopyOntoAFolderWhereTheSourceHasAFileFails)
{
    ASSERT_TRUE(writeFile(path("src/Kelvane.exe"), "exe"));
    // Writing this file makes dst/Kelvane.exe a folder with content, which cannot be removed like
    // a file to make room for the source.
    ASSERT_TRUE(writeFile(path("dst/Kelvane.exe/inside"), "x"));
    QString error;
    EXPECT_FALSE(copyDirectoryContents(path("src"), path("dst"), &error));
    EXPECT_EQ(error, QStringLiteral("Failed to replace file: %1").arg(path("dst/Kelvane.exe")));
    // The error pointer is optional, so the same failure must not write through a null one.
    EXPECT_FALSE(copyDirectoryContents(path("src"), path("dst"), nullptr));
}

TEST_F(FolderTree, CopyIntoAFileWhereTheSourceHasAFolderFails)
{
    ASSERT_TRUE(writeFile(path("src/lib/plugin.dll"), "plugin"));
    ASSERT_TRUE(writeFile(path("dst/lib"), "a file"));
    QString error;
    EXPECT_FALSE(copyDirectoryContents(path("src"), path("dst"), &error));
    // The collision can show at either step: when the folder lib is created, or when plugin.dll is
    // copied below a path that is a file.
    EXPECT_TRUE(error == QStringLiteral("Failed to create directory: %1").arg(path("dst/lib"))
                || error == QStringLiteral("Failed to copy file from %1 to %2")
                                .arg(path("src/lib/plugin.dll"), path("dst/lib/plugin.dll")))
        << qPrintable(error);
}

TEST_F(FolderTree, RemoveTakesTheWholeTreeButNothingBehindLinks)
{
    ASSERT_TRUE(writeFile(path("tree/a/b/c/deep.txt"), "x"));
    ASSERT_TRUE(writeFile(path("tree/a/.hidden"), "x"));
    ASSERT_TRUE(writeFile(path("tree/readonly"), "x"));
    ASSERT_TRUE(QFile::setPermissions(path("tree/readonly"), QFile::ReadOwner));
    // Without write permission on c, a POSIX system does not let an ordinary account delete
    // deep.txt from it, so permissions matter on folders as well as on files.
    ASSERT_TRUE(QFile::setPermissions(path("tree/a/b/c"), QFile::ReadOwner | QFile::ExeOwner));
    ASSERT_TRUE(writeFile(path("outside/keep.txt"), "keep"));
    // A walk that followed this link would delete keep.txt outside the tree.
    ASSERT_TRUE(QFile::link(path("outside"), path("tree/a/folderLink")));

    EXPECT_TRUE(removeDirectoryRecursivelySafe(path("tree")));
    EXPECT_FALSE(QFileInfo::exists(path("tree")));
    EXPECT_EQ(readFile(path("outside/keep.txt")), QByteArray("keep"));
    EXPECT_TRUE(removeDirectoryRecursivelySafe(path("missing")));
}

TEST(StagingDirectoryPath, FollowsProgramData)
{
    ScopedEnvironment environment;
    // The trailing backslash has to go before the fixed folders are joined on, or the result would
    // hold two separators in a row.
    environment.set("ProgramData", "/srv/data\\");
    EXPECT_EQ(stagingDirectoryPath(), QStringLiteral("/srv/data/Orvessa/Kelvane/Staging"));
}

} // namespace
} // namespace UpdateCore::InstallerFileSystem
