/*
 * Exercises how InstallRegistry registers the update notifier under the user's Run key and how it
 * writes and removes the notifier's Start-menu shortcut. The tests on the NotifierSetupTest
 * fixture each get a fresh registry world with a data home inside it, so the calls under test land
 * in throwaway folders. Results are read back through RegistryWorld, readShellLink or the file
 * system, not through InstallRegistry itself. Failures are provoked by a file standing where a
 * folder is needed, or a folder where a file is needed. Error texts are compared word for word,
 * and on success they must stay as the test set them.
 */
#include "core/InstallRegistry.h"

#include "platform/shell_link.h"
#include "support/RegistryWorld.h"
#include "support/ScopedEnvironment.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <thread>

#include <gtest/gtest.h>

namespace {

using UpdateCore::InstallRegistry;
using Root = RegistryWorld::Root;
using ValueType = RegistryWorld::ValueType;
using platform::shell::Apartment;

// Given without a root, so the tests can look for it under CurrentUser and also show that
// LocalMachine was left alone.
const QString RunKey = QStringLiteral("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run");
const QString RunValue = QStringLiteral("KelvaneMinstrove");
// Not empty on purpose: a successful call that cleared the caller's error text would go unnoticed
// if the text started out empty.
const QString Untouched = QStringLiteral("untouched");

// '/' turned into this platform's separator, as QDir::toNativeSeparators does.
QString native(const char *path)
{
    // Where the separator is '/' already, the text comes back unchanged, so one expected value
    // serves every platform.
    return QString::fromUtf8(path).replace(QLatin1Char('/'), QDir::separator());
}

// A registry and a data home of its own: the Start-menu programs folder is
// $XDG_DATA_HOME/applications.
class NotifierSetupTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without
        // its own registry.
        ASSERT_TRUE(world.isValid());
        env.set("XDG_DATA_HOME", QFile::encodeName(world.filePath(QStringLiteral("data"))));
        // Checks the premise of the shortcut tests: if Qt resolved this location elsewhere, they
        // would look for the shortcut in the wrong folder and might touch the account's real menu.
        ASSERT_EQ(QStandardPaths::writableLocation(QStandardPaths::ApplicationsLocation), programsFolder());
    }

    // The three path helpers build on one another and create nothing on disk. With the world in
    // /tmp/w, the shortcut is /tmp/w/data/applications/Kelvane/Kelvane Update Notifier.lnk.
    QString programsFolder() const { return world.filePath(QStringLiteral("data/applications")); }
    QString shortcutFolder() const { return programsFolder() + QStringLiteral("/Kelvane"); }
    QString shortcutPath() const { return shortcutFolder() + QStringLiteral("/Kelvane Update Notifier.lnk"); }

    // An empty optional means the value is absent, which is not the same as an empty stored text.
    static std::optional<QString> runValue() { return RegistryWorld::readString(Root::CurrentUser, RunKey, RunValue); }

    // EXPECT is used because the fatal ASSERT form needs a function returning void. After a failed
    // read the caller still receives the fields, but the test is already marked as failed.
    platform::shell::ShellLinkFields readShortcut() const
    {
        platform::shell::ShellLinkFields fields;
        EXPECT_EQ(platform::shell::readShellLink(shortcutPath().toStdU16String(), fields), platform::shell::Result::Success);
        return fields;
    }

    // Declared first and so destroyed last: the world whose folder XDG_DATA_HOME names is still
    // there while env is torn down.
    RegistryWorld world;
    ScopedEnvironment env;
};

// The name is spelled out again instead of taken from RunValue, so changing the constant together
// with the production name still fails here.
TEST(NotifierRunValue, NameIsKelvaneMinstrove)
{
    EXPECT_EQ(InstallRegistry::notifierRunValueName(), QStringLiteral("KelvaneMinstrove"));
}

struct AutoStartCase {
    const char *name;
    const char *path;
    // A QString rather than a literal, because the separators in the expected text depend on the
    // platform and are worked out at run time.
    QString stored;
};

// The fixture is combined with the parameter interface, so SetUp runs anew for each case and no
// case sees another's registry.
class NotifierAutoStart : public NotifierSetupTest, public ::testing::WithParamInterface<AutoStartCase> {};

TEST_P(NotifierAutoStart, StoresTheQuotedNativePathAsAUserString)
{
    // An older value is put in place first, so the cases prove that registering replaces an entry
    // and does not keep what it finds.
    ASSERT_TRUE(RegistryWorld::putString(Root::CurrentUser, RunKey, RunValue, QStringLiteral("old")));
    QString error = Untouched;
    ASSERT_TRUE(InstallRegistry::registerNotifierAutoStart(QString::fromUtf8(GetParam().path), &error));
    EXPECT_EQ(error, Untouched);
    EXPECT_EQ(runValue(), GetParam().stored);
    EXPECT_EQ(RegistryWorld::readValue(Root::CurrentUser, RunKey, RunValue)->type, ValueType::String);
    // Autostart is set up for one user; the machine-wide Run key must not even be created.
    EXPECT_FALSE(RegistryWorld::keyExists(Root::LocalMachine, RunKey));
}

// The stored text is a command line, so the quotes keep a path with blanks together; without them
// "C:/Program Files/..." could be split at the first blank. The other two cases show that the path
// is neither checked for existence nor refused when empty: an empty path is stored as just two
// quotes.
INSTANTIATE_TEST_SUITE_P(
    Paths, NotifierAutoStart,
    ::testing::Values(
        AutoStartCase{"BlanksAndForwardSlashes", "C:/Program Files/Orvessa/Kelvane Updater/Minstrove.exe",
                      QLatin1Char('"') + native("C:/Program Files/Orvessa/Kelvane Updater/Minstrove.exe") + QLatin1Char('"')},
        AutoStartCase{"MissingFileIsNotTested", "/nowhere/minstrove", QLatin1Char('"') + native("/nowhere/minstrove") + QLatin1Char('"')},
        AutoStartCase{"EmptyPath", "", QStringLiteral("\"\"")}),
    [](const ::testing::TestParamInfo<AutoStartCase> &info) { return std::string(info.param.name); });

// Two stages can fail, and the message tells them apart: a key that cannot be opened is named by
// its path, a value that cannot be written by its name.
TEST_F(NotifierSetupTest, AutoStartFailuresNameTheKeyOrTheValue)
{
    QString error;
    // A file where the user hive's folder should be: the Run key cannot be created.
    QFile blocker(world.hivePath(Root::CurrentUser));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    EXPECT_FALSE(InstallRegistry::registerNotifierAutoStart(QStringLiteral("/opt/minstrove"), &error));
    EXPECT_EQ(error, QStringLiteral("Failed to open registry key: SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run"));
    // The error pointer is optional, and the failing path is where a null one would matter.
    EXPECT_FALSE(InstallRegistry::registerNotifierAutoStart(QStringLiteral("/opt/minstrove"), nullptr));

    // With the blocker gone the same call succeeds and leaves one stored value. That value's file
    // is then turned into a folder, so the key still opens and the failure moves on to the write.
    ASSERT_TRUE(QFile::remove(world.hivePath(Root::CurrentUser)));
    ASSERT_TRUE(InstallRegistry::registerNotifierAutoStart(QStringLiteral("/opt/minstrove")));
    ASSERT_TRUE(world.replaceOnlyValueFileByFolder(Root::CurrentUser));
    EXPECT_FALSE(InstallRegistry::registerNotifierAutoStart(QStringLiteral("/opt/minstrove"), &error));
    EXPECT_EQ(error, QStringLiteral("Failed to write registry value: KelvaneMinstrove"));
}

// The Run key is shared with other programs, so removing the notifier's entry must leave a
// neighbouring value with its text intact.
TEST_F(NotifierSetupTest, UnregisterRemovesOnlyTheNotifierValue)
{
    ASSERT_TRUE(RegistryWorld::putString(Root::CurrentUser, RunKey, QStringLiteral("Other"), QStringLiteral("\"/opt/other\"")));
    ASSERT_TRUE(InstallRegistry::registerNotifierAutoStart(QStringLiteral("/opt/minstrove")));
    QString error = Untouched;
    ASSERT_TRUE(InstallRegistry::unregisterNotifierAutoStart(&error));
    EXPECT_EQ(error, Untouched);
    EXPECT_FALSE(runValue());
    EXPECT_EQ(RegistryWorld::readString(Root::CurrentUser, RunKey, QStringLiteral("Other")), QStringLiteral("\"/opt/other\""));

    // The entry is already gone at this point. Repeating the call must succeed, so callers need
    // not ask first whether there is anything to remove.
    EXPECT_TRUE(InstallRegistry::unregisterNotifierAutoStart(&error)) << "a missing value counts as removed";
    EXPECT_EQ(error, Untouched);
}

// With no key to open there is no entry to remove, so both states count as success. Registering
// differs: it fails when the hive is blocked in the same way.
TEST_F(NotifierSetupTest, UnregisterAcceptsARunKeyThatCannotBeOpened)
{
    QString error = Untouched;
    EXPECT_TRUE(InstallRegistry::unregisterNotifierAutoStart(&error)) << "no hive at all";
    QFile blocker(world.hivePath(Root::CurrentUser));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    EXPECT_TRUE(InstallRegistry::unregisterNotifierAutoStart(&error)) << "hive unusable";
    EXPECT_EQ(error, Untouched);
}

// Here the key opens and the entry is present, so the caller has to learn that it is still there.
// Unlike the messages for registering, this one is a fixed text without a key or value name.
TEST_F(NotifierSetupTest, UnregisterReportsADeletionThatFails)
{
    ASSERT_TRUE(InstallRegistry::registerNotifierAutoStart(QStringLiteral("/opt/minstrove")));
    ASSERT_TRUE(world.replaceOnlyValueFileByFolder(Root::CurrentUser));
    QString error;
    EXPECT_FALSE(InstallRegistry::unregisterNotifierAutoStart(&error));
    EXPECT_EQ(error, QStringLiteral("Failed to remove notifier autorun entry."));
    EXPECT_FALSE(InstallRegistry::unregisterNotifierAutoStart(nullptr));
}

// The notifier's path holds a blank and the file is never created, so the shortcut must be written
// without looking for its target. Windows uses the AppUserModelId on a Start-menu shortcut to
// attribute toasts to a desktop program, which is why it is checked along with the visible fields.
TEST_F(NotifierSetupTest, ShortcutCarriesTheNotifierFieldsAndTheAppUserModelId)
{
    const QString notifier = world.filePath(QStringLiteral("Kelvane Updater/minstrove"));
    QString error = Untouched;
    ASSERT_TRUE(InstallRegistry::ensureNotifierToastShortcut(notifier, &error));
    EXPECT_EQ(error, Untouched);

    const platform::shell::ShellLinkFields fields = readShortcut();
    EXPECT_EQ(QString::fromStdU16String(fields.targetPath), QDir::toNativeSeparators(notifier));
    EXPECT_EQ(QString::fromStdU16String(fields.workingDirectory), world.filePath(QStringLiteral("Kelvane Updater")));
    EXPECT_EQ(QString::fromStdU16String(fields.description), QStringLiteral("Kelvane Update Notifications"));
    EXPECT_EQ(QString::fromStdU16String(fields.iconPath), QDir::toNativeSeparators(notifier));
    EXPECT_EQ(fields.iconIndex, 0);
    EXPECT_TRUE(fields.arguments.empty());
    EXPECT_EQ(QString::fromStdU16String(fields.appUserModelId), QStringLiteral("Orvessa.Kelvane.Minstrove"));
}

TEST_F(NotifierSetupTest, ShortcutWorkingFolderKeepsSlashesWhileTargetAndIconAreNative)
{
    ASSERT_TRUE(InstallRegistry::ensureNotifierToastShortcut(QStringLiteral("C:/Apps/Kelvane Updater/Minstrove.exe")));
    const platform::shell::ShellLinkFields fields = readShortcut();
    EXPECT_EQ(QString::fromStdU16String(fields.targetPath), native("C:/Apps/Kelvane Updater/Minstrove.exe"));
    EXPECT_EQ(QString::fromStdU16String(fields.iconPath), native("C:/Apps/Kelvane Updater/Minstrove.exe"));
    // Outside Windows, "C:/Apps/..." is a relative path to Qt, so the absolute folder can start
    // with something else. Only its being absolute, its ending and its forward slashes can
    // therefore be checked on every platform.
    const QString workingFolder = QString::fromStdU16String(fields.workingDirectory);
    EXPECT_TRUE(QDir::isAbsolutePath(workingFolder)) << workingFolder.toStdString();
    EXPECT_TRUE(workingFolder.endsWith(QStringLiteral("/Apps/Kelvane Updater"))) << workingFolder.toStdString();
    EXPECT_FALSE(workingFolder.contains(QLatin1Char('\\')));
}

// The second call must replace the first shortcut, so the target read back is the one below
// /opt/b. Hidden entries are listed too, so that a temporary file left behind would show up.
TEST_F(NotifierSetupTest, ShortcutWrittenTwiceLeavesOneFile)
{
    ASSERT_TRUE(InstallRegistry::ensureNotifierToastShortcut(QStringLiteral("/opt/a/minstrove")));
    ASSERT_TRUE(InstallRegistry::ensureNotifierToastShortcut(QStringLiteral("/opt/b/minstrove")));
    EXPECT_EQ(QDir(shortcutFolder()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden),
              QStringList{QStringLiteral("Kelvane Update Notifier.lnk")});
    EXPECT_EQ(readShortcut().targetPath, u"/opt/b/minstrove");
}

struct ApartmentCase {
    const char *name;
    // The state the thread is in before the call; None means the test enters no apartment at all.
    Apartment before;
};

class NotifierShortcutApartment : public NotifierSetupTest, public ::testing::WithParamInterface<ApartmentCase> {};

// The caller's apartment is left as it was: in particular a multithreaded one is never left.
TEST_P(NotifierShortcutApartment, WritesTheShortcutAndKeepsTheCallersApartment)
{
    bool written = false;
    Apartment after = Apartment::None;
    Apartment afterOneLeave = Apartment::None;
    // An apartment belongs to a thread, so each case runs on a new one, and the entry made here
    // cannot disturb the test runner's thread. The results are kept in locals and checked after
    // the join.
    std::thread thread([&] {
        if (GetParam().before != Apartment::None)
            platform::shell::enterApartment(GetParam().before);
        written = InstallRegistry::ensureNotifierToastShortcut(QStringLiteral("/opt/minstrove"));
        after = platform::shell::currentApartment();
        // Undoes the one entry made by the test. Had the operation entered an apartment without
        // leaving it, this call would only balance that entry and the thread would still be inside
        // one.
        platform::shell::leaveApartment();
        afterOneLeave = platform::shell::currentApartment();
    });
    // The locals may be read only after the join, since the thread writes them through references.
    thread.join();
    EXPECT_TRUE(written);
    EXPECT_EQ(after, GetParam().before);
    EXPECT_EQ(afterOneLeave, Apartment::None) << "no entry of the operation is left open";
    EXPECT_EQ(readShortcut().appUserModelId, u"Orvessa.Kelvane.Minstrove");
}

INSTANTIATE_TEST_SUITE_P(
    Callers, NotifierShortcutApartment,
    ::testing::Values(ApartmentCase{"OutsideAnyApartment", Apartment::None},
                      ApartmentCase{"InASingleThreadedApartment", Apartment::SingleThreaded},
                      ApartmentCase{"InTheMultithreadedApartment", Apartment::MultiThreaded}),
    [](const ::testing::TestParamInfo<ApartmentCase> &info) { return std::string(info.param.name); });

// The programs folder exists, but a plain file has the name of the subfolder, so creating that
// subfolder fails before any shortcut is written.
TEST_F(NotifierSetupTest, ShortcutFolderThatCannotBeCreatedIsReported)
{
    ASSERT_TRUE(QDir().mkpath(programsFolder()));
    QFile blocker(shortcutFolder());
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    QString error;
    EXPECT_FALSE(InstallRegistry::ensureNotifierToastShortcut(QStringLiteral("/opt/minstrove"), &error));
    EXPECT_EQ(error, QStringLiteral("Failed to create Start Menu folder for notifier shortcut."));
}

// Creating the shortcut's path as a folder also creates its parent, so the folder step succeeds
// and saving is the step that fails.
TEST_F(NotifierSetupTest, ShortcutThatCannotBeSavedIsReportedAndTheFolderStays)
{
    ASSERT_TRUE(QDir().mkpath(shortcutPath())); // a folder in the shortcut's place
    QString error;
    EXPECT_FALSE(InstallRegistry::ensureNotifierToastShortcut(QStringLiteral("/opt/minstrove"), &error));
    EXPECT_EQ(error, QStringLiteral("Failed to write notifier shortcut to Start Menu."));
    EXPECT_TRUE(QFileInfo(shortcutFolder()).isDir());
    // The blocking folder is the single entry left, so the failed save has not left a temporary
    // file beside it.
    EXPECT_EQ(QDir(shortcutFolder()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden),
              QStringList{QStringLiteral("Kelvane Update Notifier.lnk")});
}

// The shortcut's folder exists in every case; the flags say what it holds before the removal.
struct RemovalCase {
    const char *name;
    bool shortcut;
    bool otherFile;
};

class NotifierShortcutRemoval : public NotifierSetupTest, public ::testing::WithParamInterface<RemovalCase> {};

// The folder goes only if it is empty once the shortcut has been removed; another program's file
// keeps it in place. The programs folder above it is shared and stays in either case.
TEST_P(NotifierShortcutRemoval, RemovesTheShortcutAndAnEmptyFolderOnly)
{
    ASSERT_TRUE(QDir().mkpath(shortcutFolder()));
    if (GetParam().shortcut) {
        ASSERT_TRUE(InstallRegistry::ensureNotifierToastShortcut(QStringLiteral("/opt/minstrove")));
    }
    const QString other = shortcutFolder() + QStringLiteral("/Kelvane.lnk");
    if (GetParam().otherFile) {
        // The file object closes at the end of this block, so an empty file is on disk before the
        // removal starts.
        QFile file(other);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }

    QString error = Untouched;
    EXPECT_TRUE(InstallRegistry::removeNotifierToastShortcut(&error));
    EXPECT_EQ(error, Untouched);
    EXPECT_FALSE(QFileInfo::exists(shortcutPath()));
    // The folder and the other file share one expectation: both stay or both are absent.
    EXPECT_EQ(QFileInfo::exists(shortcutFolder()), GetParam().otherFile);
    EXPECT_EQ(QFileInfo::exists(other), GetParam().otherFile);
    EXPECT_TRUE(QFileInfo(programsFolder()).isDir());
}

INSTANTIATE_TEST_SUITE_P(
    Folders, NotifierShortcutRemoval,
    ::testing::Values(RemovalCase{"ShortcutAlone", true, false},
                      RemovalCase{"NoShortcutEmptyFolder", false, false},
                      RemovalCase{"ShortcutBesideOtherFiles", true, true},
                      RemovalCase{"NoShortcutOtherFiles", false, true}),
    [](const ::testing::TestParamInfo<RemovalCase> &info) { return std::string(info.param.name); });

// Nothing to remove counts as success, and looking for the shortcut must not create the folders on
// the way.
TEST_F(NotifierSetupTest, RemovalWithoutAnyFolderSucceeds)
{
    QString error = Untouched;
    EXPECT_TRUE(InstallRegistry::removeNotifierToastShortcut(&error));
    EXPECT_EQ(error, Untouched);
    EXPECT_FALSE(QFileInfo::exists(programsFolder()));
}

// The subfolder makes the shortcut's path a folder with content, so deleting it as a file fails
// and removing it as an empty folder would fail too.
TEST_F(NotifierSetupTest, AShortcutThatCannotBeDeletedIsReported)
{
    ASSERT_TRUE(QDir().mkpath(shortcutPath() + QStringLiteral("/inside"))); // not removable as a file
    QString error;
    EXPECT_FALSE(InstallRegistry::removeNotifierToastShortcut(&error));
    EXPECT_EQ(error, QStringLiteral("Failed to remove the notifier Start Menu shortcut."));
    EXPECT_TRUE(QFileInfo(shortcutPath()).isDir());
}

} // namespace
