/*
 * Checks the platform layer's replacing move and its clearing of file flags against real files in
 * temporary folders. The move cases build a source and in some cases a target, call the move and
 * then look at what is left under the names, so a refused move must also leave existing entries as
 * they were. The flag cases set flags through the fileflags helpers or Qt, clear them through the
 * platform call and read them back. Paths are built with forward slashes and go through native()
 * on their way into the platform calls.
 */
#include "platform/file_ops.h"
#include "support/FileFlags.h"
#include "support/TestFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

std::u16string native(const QString &path)
{
    return QDir::toNativeSeparators(path).toStdU16String();
}

#ifndef _WIN32
// Owner, group and other bits only: the "user" bits tell what this test's account may do.
QFile::Permissions modeOf(const QString &path)
{
    // With the "user" bits left in, a file of mode 0600 would not compare equal to ReadOwner |
    // WriteOwner.
    return QFile::permissions(path) & ~QFile::Permissions(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser);
}
#endif

class MoveReplaceExisting : public ::testing::Test
{
protected:
    QString path(const QString &name) const { return m_world.filePath(name); }
    QTemporaryDir m_world;
};

TEST_F(MoveReplaceExisting, FileReplacesAnExistingFile)
{
    ASSERT_TRUE(writeFile(path("new"), "new"));
    ASSERT_TRUE(writeFile(path("old"), "old"));
    EXPECT_TRUE(platform::moveReplaceExisting(native(path("new")), native(path("old"))));
    EXPECT_FALSE(QFileInfo::exists(path("new")));
    EXPECT_EQ(readFile(path("old")), QByteArray("new"));
}

TEST_F(MoveReplaceExisting, FolderMovesToAFreeName)
{
    ASSERT_TRUE(QDir().mkpath(path("app/sub")));
    ASSERT_TRUE(writeFile(path("app/sub/f"), "x"));
    EXPECT_TRUE(platform::moveReplaceExisting(native(path("app")), native(path("app.backup"))));
    EXPECT_FALSE(QFileInfo::exists(path("app")));
    EXPECT_EQ(readFile(path("app.backup/sub/f")), QByteArray("x"));
}

TEST_F(MoveReplaceExisting, FolderNeverReplacesAnExistingEntry)
{
    ASSERT_TRUE(QDir().mkpath(path("app")));
    ASSERT_TRUE(writeFile(path("app/f"), "x"));
    // An empty folder is a target that a plain POSIX rename would replace, so it is tested beside
    // the file target.
    ASSERT_TRUE(QDir().mkpath(path("emptyTarget")));
    ASSERT_TRUE(writeFile(path("fileTarget"), "file"));

    EXPECT_FALSE(platform::moveReplaceExisting(native(path("app")), native(path("emptyTarget"))));
    EXPECT_FALSE(platform::moveReplaceExisting(native(path("app")), native(path("fileTarget"))));
    EXPECT_EQ(readFile(path("app/f")), QByteArray("x"));
    EXPECT_TRUE(QFileInfo(path("emptyTarget")).isDir());
    EXPECT_EQ(readFile(path("fileTarget")), QByteArray("file"));
}

TEST_F(MoveReplaceExisting, MissingSourceFails)
{
    EXPECT_FALSE(platform::moveReplaceExisting(native(path("missing")), native(path("target"))));
    EXPECT_FALSE(QFileInfo::exists(path("target")));
}

TEST(ClearFileAttributes, ClearsEveryFlagThatKeepsAFileFromBeingReplaced)
{
    QTemporaryDir world;
    const QString file = world.filePath("readonly");
    ASSERT_TRUE(writeFile(file, "x"));
    ASSERT_TRUE(fileflags::set(file, fileflags::supported()));
    // Shows that the flags really took, so the zero read after clearing is a result and not the
    // starting state.
    ASSERT_EQ(fileflags::of(file), fileflags::supported());

    EXPECT_TRUE(platform::clearFileAttributes(native(file)));
    EXPECT_EQ(fileflags::of(file), 0u);
    EXPECT_TRUE(QFile::remove(file)) << "nothing keeps it any more";
#ifndef _WIN32
    ASSERT_TRUE(writeFile(file, "x"));
    // Mode 0400 goes in and 0600 must come out, with the group and other bits still off.
    ASSERT_TRUE(QFile::setPermissions(file, QFile::ReadOwner));
    EXPECT_TRUE(platform::clearFileAttributes(native(file)));
    EXPECT_EQ(modeOf(file), QFile::ReadOwner | QFile::WriteOwner) << "the owner's write and nothing more";
#endif

    EXPECT_FALSE(platform::clearFileAttributes(native(world.filePath("missing"))));
}

TEST(ClearFileAttributes, LeavesASymbolicLinkAndItsTargetAlone)
{
    QTemporaryDir world;
    const QString outside = world.filePath("outside");
    ASSERT_TRUE(writeFile(outside, "x"));
    ASSERT_TRUE(fileflags::set(outside, fileflags::ReadOnly));
    const QString link = world.filePath("link");
    // Windows may refuse to make a link without the needed privilege, so the test skips then
    // instead of failing.
    if (!fileflags::makeSymbolicLink(outside, link))
        GTEST_SKIP() << "this system makes no symbolic link here";

    EXPECT_FALSE(platform::clearFileAttributes(native(link)));
    // The target does carry the flag, so a call that followed the link would show up here as a
    // cleared flag.
    EXPECT_EQ(fileflags::of(outside), unsigned(fileflags::ReadOnly));
}

} // namespace
