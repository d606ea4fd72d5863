/*
 * Checks how InstallRegistry reads, repairs, writes and clears the record of an installation under
 * the machine root or the user root. Tests seed values through RegistryWorld, call one operation
 * and read the raw values back, so what is stored is checked apart from what is returned. Reading
 * is more than a lookup: missing paths are derived from each other, and a newer version found in
 * the executable is written back. Tests that need a particular Program Files folder set the
 * variable themselves, as the fixture removes it.
 */
#include "core/InstallRegistry.h"

#include "support/OtherAccount.h"
#include "support/PeFileBuilder.h"
#include "support/RegistryWorld.h"
#include "support/ScopedEnvironment.h"

#include <QDir>
#include <QProcess>


#include <gtest/gtest.h>

namespace {

using UpdateCore::InstallationState;
using UpdateCore::InstallRegistry;
using UpdateCore::InstallScope;
using Root = RegistryWorld::Root;
using ValueType = RegistryWorld::ValueType;

const QString StateKey = QStringLiteral("SOFTWARE\\Orvessa\\Kelvane");

// Gives each test its own registry world and clears the variables that scope detection depends on,
// so the results do not vary with the machine running the tests.
class InstallRegistryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(world.isValid());
        env.unset("ProgramFiles");
        env.unset("ProgramFiles(x86)");
    }

    static bool put(Root root, const char *name, const QString &text)
    {
        return RegistryWorld::putString(root, StateKey, QString::fromLatin1(name), text);
    }
    // An absent value gives an empty optional, while a stored empty text equals QString(). Tests
    // use the difference to tell "written as empty" from "not written".
    static std::optional<QString> stored(Root root, const char *name)
    {
        return RegistryWorld::readString(root, StateKey, QString::fromLatin1(name));
    }
    // An installation folder in the world holding a Kelvane.exe, with or without a version resource.
    QString installFolderWithExe(std::optional<PeFileBuilder::Version> version)
    {
        const QString folder = world.filePath(QStringLiteral("Apps/Kelvane"));
        QDir().mkpath(folder);
        // Without a version the image is built with the manifest type instead, so the executable
        // exists but has no version to offer.
        const PeFileBuilder::Image image = version ? PeFileBuilder::build(*version)
                                                   : PeFileBuilder::build({}, true, PeFileBuilder::RtManifest);
        EXPECT_TRUE(image.writeTo(QDir(folder).filePath(QStringLiteral("Kelvane.exe"))));
        return folder;
    }

    // Declared before env, so it is destroyed after it.
    RegistryWorld world;
    ScopedEnvironment env;
};

// The application name is filled in even when nothing is found. Reading must not create the key
// under either root, since a key made by a mere lookup would leave traces on a machine without the
// product.
TEST_F(InstallRegistryTest, NoStateUnderEitherRootGivesTheEmptyRecordAndWritesNothing)
{
    const InstallationState state = InstallRegistry::readInstallationState();
    EXPECT_FALSE(state.found);
    EXPECT_EQ(state.scope, InstallScope::Unknown);
    EXPECT_EQ(state.appName, QStringLiteral("Kelvane"));
    EXPECT_TRUE(state.installPath.isEmpty() && state.mainExePath.isEmpty() && state.installedVersion.isEmpty());
    EXPECT_TRUE(state.updateChannel.isEmpty() && state.updaterHome.isEmpty());
    EXPECT_FALSE(state.lastUpdateCheck.isValid() || state.lastSuccessfulUpdate.isValid() || state.updaterInstalled);
    EXPECT_FALSE(RegistryWorld::keyExists(Root::LocalMachine, StateKey));
    EXPECT_FALSE(RegistryWorld::keyExists(Root::CurrentUser, StateKey));
}

TEST_F(InstallRegistryTest, TheMachineStateWinsAndTheUserStateIsLeftUntouched)
{
    const QString folder = installFolderWithExe(PeFileBuilder::Version{3, 0, 0, 0});
    ASSERT_TRUE(put(Root::LocalMachine, "InstallPath", QStringLiteral("/srv/machine/Kelvane")));
    ASSERT_TRUE(put(Root::LocalMachine, "InstalledVersion", QStringLiteral("1.0")));
    ASSERT_TRUE(put(Root::CurrentUser, "InstallPath", folder));
    ASSERT_TRUE(put(Root::CurrentUser, "InstalledVersion", QStringLiteral("1.0")));

    const InstallationState state = InstallRegistry::readInstallationState();
    EXPECT_TRUE(state.found);
    EXPECT_EQ(state.scope, InstallScope::LocalMachine);
    EXPECT_EQ(state.installPath, QStringLiteral("/srv/machine/Kelvane"));
    EXPECT_EQ(stored(Root::CurrentUser, "InstalledVersion"), QStringLiteral("1.0")) << "the user's newer file version was not looked at";
}

TEST_F(InstallRegistryTest, AUserStateIsFoundWhenTheMachineHasNone)
{
    ASSERT_TRUE(put(Root::LocalMachine, "InstalledVersion", QStringLiteral("9.0"))); // no path: not found
    ASSERT_TRUE(put(Root::CurrentUser, "MainExePath", QStringLiteral("/home/u/Kelvane/Kelvane.exe")));
    const InstallationState state = InstallRegistry::readInstallationState();
    EXPECT_TRUE(state.found);
    EXPECT_EQ(state.scope, InstallScope::CurrentUser);
    EXPECT_EQ(state.appName, QStringLiteral("Kelvane"));
    // The 9.0 stored under the machine root belongs to a state that was passed over and must not
    // leak into the user's record.
    EXPECT_TRUE(state.installedVersion.isEmpty());
}

// A null text leaves the value out of the registry, while "" stores an empty one; both must lead
// to the same reading.
struct PathCase {
    const char *name;
    const char *installPath; // null: value absent
    const char *mainExePath;
    // Applies to whichever of the two values the case stores.
    ValueType type;
    bool found;
    const char *expectedInstallPath;
    const char *expectedMainExePath;
};

class InstallRegistryPaths : public InstallRegistryTest, public ::testing::WithParamInterface<PathCase> {};

// Where one path is missing it comes from the other: the install path is the folder of the main
// executable, and the main executable is Kelvane.exe in the install path. The state counts as
// found only if a usable path remains after normalising.
TEST_P(InstallRegistryPaths, AreNormalisedAndFilledFromEachOther)
{
    const PathCase &c = GetParam();
    if (c.installPath) {
        ASSERT_TRUE(RegistryWorld::putString(Root::CurrentUser, StateKey, QStringLiteral("InstallPath"), QString::fromUtf8(c.installPath), c.type));
    }
    if (c.mainExePath) {
        ASSERT_TRUE(RegistryWorld::putString(Root::CurrentUser, StateKey, QStringLiteral("MainExePath"), QString::fromUtf8(c.mainExePath), c.type));
    }
    const InstallationState state = InstallRegistry::readInstallationState();
    EXPECT_EQ(state.found, c.found);
    EXPECT_EQ(state.installPath, QString::fromUtf8(c.expectedInstallPath));
    EXPECT_EQ(state.mainExePath, QString::fromUtf8(c.expectedMainExePath));
}

// When both values are present neither is corrected to fit the other: " /opt/A//B/ " becomes
// "/opt/A/B" while the executable stays in /opt/Other. Text of blanks alone normalises to nothing
// and is not found. An expandable string keeps its "%ProgramFiles%" as plain text, and a binary
// value reads as empty.
INSTANTIATE_TEST_SUITE_P(
    Paths, InstallRegistryPaths,
    ::testing::Values(
        PathCase{"OnlyMainExePath", nullptr, "\\opt\\Apps\\Kelvane\\Kelvane.exe", ValueType::String, true, "/opt/Apps/Kelvane", "/opt/Apps/Kelvane/Kelvane.exe"},
        PathCase{"OnlyInstallPathWithTrailingSeparator", "\\opt\\Apps\\Kelvane\\", nullptr, ValueType::String, true, "/opt/Apps/Kelvane", "/opt/Apps/Kelvane/Kelvane.exe"},
        PathCase{"BothKeptAsStored", " /opt/A//B/ ", "/opt/Other/Main.exe", ValueType::String, true, "/opt/A/B", "/opt/Other/Main.exe"},
        PathCase{"InstallPathOfBlanksOnly", "   ", nullptr, ValueType::String, false, "", ""},
        PathCase{"EmptyTexts", "", "", ValueType::String, false, "", ""},
        PathCase{"ExpandSzTakenLiterally", "%ProgramFiles%\\Kelvane", nullptr, ValueType::ExpandString, true, "%ProgramFiles%/Kelvane", "%ProgramFiles%/Kelvane/Kelvane.exe"},
        PathCase{"OtherTypeReadsAsEmpty", "/opt/Apps/Kelvane", nullptr, ValueType::Binary, false, "", ""}),
    [](const ::testing::TestParamInfo<PathCase> &info) { return std::string(info.param.name); });

struct VersionCase {
    const char *name;
    const char *registryVersion; // null: value absent
    // Three states of the main executable: absent, present without a version, and present with the
    // one in fileVersion.
    enum { NoFile, NoVersionResource, WithVersion } exe;
    // Used for WithVersion alone; the other cases leave it empty.
    PeFileBuilder::Version fileVersion;
    const char *expected;
    // Differs from the returned version where reading tidies the text without storing the result.
    const char *expectedStored; // null: value absent
};

class InstallRegistryVersions : public InstallRegistryTest, public ::testing::WithParamInterface<VersionCase> {};

// Reading compares the stored version with that of the executable. If the executable wins, its
// version is both returned and stored under the root the state came from; if the registry wins,
// the stored text stays as it was.
TEST_P(InstallRegistryVersions, TheNewerValidVersionWinsAndAFileVersionIsWrittenBack)
{
    const VersionCase &c = GetParam();
    // For NoFile this folder is not created, so the stored path leads nowhere and the registry is
    // the only source.
    QString folder = world.filePath(QStringLiteral("Apps/Kelvane"));
    if (c.exe != VersionCase::NoFile)
        folder = installFolderWithExe(c.exe == VersionCase::WithVersion ? std::optional(c.fileVersion) : std::nullopt);
    ASSERT_TRUE(put(Root::LocalMachine, "InstallPath", folder));
    if (c.registryVersion) {
        ASSERT_TRUE(put(Root::LocalMachine, "InstalledVersion", QString::fromUtf8(c.registryVersion)));
    }

    const InstallationState state = InstallRegistry::readInstallationState();
    EXPECT_EQ(state.installedVersion, QString::fromUtf8(c.expected));
    // Fetched after the read, since the read itself is what may change the stored value.
    const std::optional<QString> after = stored(Root::LocalMachine, "InstalledVersion");
    if (c.expectedStored)
        EXPECT_EQ(after, QString::fromUtf8(c.expectedStored));
    else
        EXPECT_FALSE(after);
    EXPECT_FALSE(RegistryWorld::keyExists(Root::CurrentUser, StateKey)) << "written back under the same root only";
}

INSTANTIATE_TEST_SUITE_P(
    Versions, InstallRegistryVersions,
    ::testing::Values(
        VersionCase{"FileNewer", "1.2.0", VersionCase::WithVersion, {1, 3, 0, 0}, "1.3.0.0", "1.3.0.0"},
        VersionCase{"RegistryNewer", "2.0", VersionCase::WithVersion, {1, 9, 0, 0}, "2.0", "2.0"},
        VersionCase{"Equal", "1.2", VersionCase::WithVersion, {1, 2, 0, 0}, "1.2", "1.2"},
        VersionCase{"RegistryAbsentFileZero", nullptr, VersionCase::WithVersion, {0, 0, 0, 0}, "0.0.0.0", "0.0.0.0"},
        VersionCase{"RegistryNotAVersion", "1.2-beta", VersionCase::WithVersion, {1, 0, 0, 0}, "1.0.0.0", "1.0.0.0"},
        VersionCase{"NoMainExecutable", "abc", VersionCase::NoFile, {}, "abc", "abc"},
        VersionCase{"NoVersionResource", "", VersionCase::NoVersionResource, {}, "", ""},
        VersionCase{"RegistryBlanksTrimmedNotRewritten", " 1.2.0 ", VersionCase::NoFile, {}, "1.2.0", " 1.2.0 "},
        VersionCase{"BlanksAroundAnOlderRegistryVersion", " 1.0 ", VersionCase::WithVersion, {1, 1, 0, 0}, "1.1.0.0", "1.1.0.0"}),
    [](const ::testing::TestParamInfo<VersionCase> &info) { return std::string(info.param.name); });

// Writing the version back needs rights on the machine state that an ordinary user lacks. The
// failed write must not spoil the read: the user still gets the newer 2.0.0.0.
TEST_F(InstallRegistryTest, AnOrdinaryUserGetsTheFileVersionWhileTheMachineStateStaysAsItIs)
{
    SKIP_UNLESS_ANOTHER_ACCOUNT_CAN_RUN();
    const QString folder = installFolderWithExe(PeFileBuilder::Version{2, 0, 0, 0});
    ASSERT_TRUE(put(Root::LocalMachine, "InstallPath", folder));
    ASSERT_TRUE(put(Root::LocalMachine, "InstalledVersion", QStringLiteral("1.0")));
    // QTemporaryDir is private to its owner; the other user must be able to walk into it.
    QFile::setPermissions(world.path(), QFile::permissions(world.path()) | QFile::ReadOther | QFile::ExeOther);

    // The account is switched in a child process, so this process keeps its own rights and can
    // inspect the registry afterwards.
    QProcess reader;
    // Clearing the supplementary groups matters too, as one of them could still grant the access
    // that the new user is meant to lack.
    reader.start(QStringLiteral("setpriv"), {QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"),
                                             QStringLiteral("--clear-groups"), QStringLiteral(INSTALL_STATE_PROBE_PATH)});
    ASSERT_TRUE(reader.waitForFinished(30000));
    const QString output = QString::fromUtf8(reader.readAllStandardOutput()).trimmed();
    if (reader.exitCode() != 0 || output.isEmpty())
        GTEST_SKIP() << "nobody cannot run the probe from this build folder: " << reader.readAllStandardError().toStdString();
    EXPECT_EQ(output, QStringLiteral("local-machine 2.0.0.0"));
    EXPECT_EQ(stored(Root::LocalMachine, "InstalledVersion"), QStringLiteral("1.0"));
}

struct FlagCase {
    const char *name;
    ValueType type;
    // Built with an explicit length in the cases, because the bytes contain NULs at which a plain
    // C string would end.
    QByteArray bytes;
    bool expected;
};

class InstallRegistryUpdaterFlag : public InstallRegistryTest, public ::testing::WithParamInterface<FlagCase> {};

// An install path is stored first because the flag belongs to a state that has to be found.
TEST_P(InstallRegistryUpdaterFlag, IsTrueOnlyForANonZeroDword)
{
    ASSERT_TRUE(put(Root::CurrentUser, "InstallPath", QStringLiteral("/opt/Kelvane")));
    ASSERT_TRUE(RegistryWorld::putValue(Root::CurrentUser, StateKey, QStringLiteral("UpdaterInstalled"), GetParam().type, GetParam().bytes));
    EXPECT_EQ(InstallRegistry::readInstallationState().updaterInstalled, GetParam().expected);
}

// The bytes are in little-endian order: 05 00 00 00 is 5, and 00 00 00 01 is 16777216, which a
// check of the first byte alone would take for zero. A string or binary value does not count even
// with a non-zero byte, and a Dword of eight bytes is rejected instead of being cut to four.
INSTANTIATE_TEST_SUITE_P(
    Flags, InstallRegistryUpdaterFlag,
    ::testing::Values(FlagCase{"DwordFive", ValueType::Dword, QByteArray("\x05\0\0\0", 4), true},
                      FlagCase{"DwordHighByteOnly", ValueType::Dword, QByteArray("\0\0\0\x01", 4), true},
                      FlagCase{"DwordZero", ValueType::Dword, QByteArray(4, '\0'), false},
                      FlagCase{"StringOne", ValueType::String, QByteArray("1\0\0\0", 4), false},
                      FlagCase{"BinaryOne", ValueType::Binary, QByteArray("\x01\0\0\0", 4), false},
                      FlagCase{"DwordTooLong", ValueType::Dword, QByteArray("\x01\0\0\0\0\0\0\0", 8), false}),
    [](const ::testing::TestParamInfo<FlagCase> &info) { return std::string(info.param.name); });

// Surrounding blanks and a time offset are accepted on reading: 09:08:07 at +02:00 is 07:08:07
// UTC. "yesterday" is no ISO date and gives an invalid time.
TEST_F(InstallRegistryTest, DateTimesAreReadAsIsoAndWrittenAsUtcOrEmpty)
{
    ASSERT_TRUE(put(Root::CurrentUser, "InstallPath", QStringLiteral("/opt/Kelvane")));
    ASSERT_TRUE(put(Root::CurrentUser, "LastUpdateCheck", QStringLiteral(" 2024-05-06T09:08:07+02:00 ")));
    ASSERT_TRUE(put(Root::CurrentUser, "LastSuccessfulUpdate", QStringLiteral("yesterday")));

    const InstallationState state = InstallRegistry::readInstallationState();
    ASSERT_TRUE(state.lastUpdateCheck.isValid());
    EXPECT_EQ(state.lastUpdateCheck.toUTC(), QDateTime(QDate(2024, 5, 6), QTime(7, 8, 7), Qt::UTC));
    EXPECT_FALSE(state.lastSuccessfulUpdate.isValid());

    // The record is written back as it was read, to the user root it came from. The time changes
    // to its UTC form with a "Z", and the invalid one replaces the old text with an empty value.
    ASSERT_TRUE(InstallRegistry::writeInstallationState(state));
    EXPECT_EQ(stored(Root::CurrentUser, "LastUpdateCheck"), QStringLiteral("2024-05-06T07:08:07Z"));
    EXPECT_EQ(stored(Root::CurrentUser, "LastSuccessfulUpdate"), QString());
}

// Paths are normalised on the way into the registry, whereas the version is stored exactly as
// given, blanks included; trimming it is left to the reading side.
TEST_F(InstallRegistryTest, WriteStoresTheEightValuesNormalisedWithStableAsDefaultChannel)
{
    InstallationState state;
    state.scope = InstallScope::CurrentUser;
    state.installPath = QStringLiteral(" C:\\Apps\\Kelvane\\ ");
    state.mainExePath = QStringLiteral("C:\\Apps\\Kelvane\\.\\Kelvane.exe");
    state.updaterHome = QStringLiteral("C:\\Apps\\Updater\\");
    state.installedVersion = QStringLiteral(" 1.2 ");
    // The 678 milliseconds are there to be dropped: the stored text ends at whole seconds.
    state.lastSuccessfulUpdate = QDateTime(QDate(2025, 1, 2), QTime(3, 4, 5, 678), Qt::UTC);
    state.updaterInstalled = true;
    QString error = QStringLiteral("untouched");
    ASSERT_TRUE(InstallRegistry::writeInstallationState(state, &error));
    EXPECT_EQ(error, QStringLiteral("untouched"));

    EXPECT_EQ(stored(Root::CurrentUser, "InstallPath"), QStringLiteral("C:/Apps/Kelvane"));
    EXPECT_EQ(stored(Root::CurrentUser, "MainExePath"), QStringLiteral("C:/Apps/Kelvane/Kelvane.exe"));
    EXPECT_EQ(stored(Root::CurrentUser, "UpdaterHome"), QStringLiteral("C:/Apps/Updater"));
    EXPECT_EQ(stored(Root::CurrentUser, "InstalledVersion"), QStringLiteral(" 1.2 "));
    EXPECT_EQ(stored(Root::CurrentUser, "UpdateChannel"), QStringLiteral("stable"));
    // A time that was never set is stored as an empty text, so the value exists and differs from
    // one that was not written.
    EXPECT_EQ(stored(Root::CurrentUser, "LastUpdateCheck"), QString());
    EXPECT_EQ(stored(Root::CurrentUser, "LastSuccessfulUpdate"), QStringLiteral("2025-01-02T03:04:05Z"));
    EXPECT_EQ(RegistryWorld::readDword(Root::CurrentUser, StateKey, QStringLiteral("UpdaterInstalled")), 1u);
    const auto raw = RegistryWorld::readValue(Root::CurrentUser, StateKey, QStringLiteral("InstallPath"));
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->type, ValueType::String);
    // "C:/Apps/Kelvane" has 15 characters, so 30 bytes of text and 2 for the terminator make 32.
    EXPECT_EQ(raw->bytes.size(), 2 * 15 + 2) << "UTF-16 with the terminating NUL";

    // Only an empty channel is replaced by "stable"; two blanks are not empty and are stored as
    // they are.
    state.updateChannel = QStringLiteral("  ");
    state.updaterInstalled = false;
    ASSERT_TRUE(InstallRegistry::writeInstallationState(state));
    EXPECT_EQ(stored(Root::CurrentUser, "UpdateChannel"), QStringLiteral("  "));
    // Clearing the flag overwrites the earlier 1 with 0, so the value stays in place and is not
    // deleted.
    EXPECT_EQ(RegistryWorld::readDword(Root::CurrentUser, StateKey, QStringLiteral("UpdaterInstalled")), 0u);
    EXPECT_FALSE(RegistryWorld::keyExists(Root::LocalMachine, StateKey));
}

struct ScopeCase {
    const char *name;
    const char *programFiles; // null: unset
    const char *programFilesX86;
    const char *path;
    InstallScope expected;
};

class InstallRegistryScope : public InstallRegistryTest, public ::testing::WithParamInterface<ScopeCase> {};

TEST_P(InstallRegistryScope, IsLocalMachineBelowAProgramFilesFolder)
{
    const ScopeCase &c = GetParam();
    // A null pointer leaves the variable unset, as SetUp made it; an empty text sets it to
    // nothing, which is a separate case.
    if (c.programFiles)
        env.set("ProgramFiles", c.programFiles);
    if (c.programFilesX86)
        env.set("ProgramFiles(x86)", c.programFilesX86);
    EXPECT_EQ(InstallRegistry::detectScopeForInstallPath(QString::fromUtf8(c.path)), c.expected);
}

// Letter case and the kind of separator do not matter, so "c:\PROGRAM FILES\..." lies below
// "C:\Program Files", and either variable is enough for a match. Without variables no built-in
// folder is assumed. An empty variable has to be passed over, since an empty prefix would match
// every path and turn each installation into a machine-wide one.
INSTANTIATE_TEST_SUITE_P(
    Scopes, InstallRegistryScope,
    ::testing::Values(
        ScopeCase{"BelowProgramFilesAnyCase", "C:\\Program Files", nullptr, "c:\\PROGRAM FILES\\Orvessa\\Kelvane", InstallScope::LocalMachine},
        ScopeCase{"PrefixWithoutSeparator", "C:\\Program Files", nullptr, "C:/Program Files Extra/App", InstallScope::LocalMachine},
        ScopeCase{"BelowProgramFilesX86", "C:\\Program Files", "C:\\Program Files (x86)\\", "C:/Program Files (x86)/Kelvane", InstallScope::LocalMachine},
        ScopeCase{"Elsewhere", "C:\\Program Files", "C:\\Program Files (x86)", "C:/Users/u/AppData/Local/Kelvane", InstallScope::CurrentUser},
        ScopeCase{"NoVariablesNoDefault", nullptr, nullptr, "/opt/Orvessa/Kelvane", InstallScope::CurrentUser},
        ScopeCase{"EmptyVariableMatchesNothing", "", nullptr, "/opt/Orvessa/Kelvane", InstallScope::CurrentUser}),
    [](const ::testing::TestParamInfo<ScopeCase> &info) { return std::string(info.param.name); });

// The scope is not set here, so the root follows from the path: "/OPT/..." lies below "/opt" when
// letter case is ignored.
TEST_F(InstallRegistryTest, AnUnknownScopeIsDetectedFromTheInstallPathWhenWriting)
{
    env.set("ProgramFiles", "/opt");
    InstallationState state;
    state.installPath = QStringLiteral("/OPT/Orvessa/Kelvane");
    ASSERT_TRUE(InstallRegistry::writeInstallationState(state));
    EXPECT_EQ(stored(Root::LocalMachine, "InstallPath"), QStringLiteral("/OPT/Orvessa/Kelvane"));
    EXPECT_FALSE(RegistryWorld::keyExists(Root::CurrentUser, StateKey));

    // The same record is written again with another path and now goes to the user root, so the
    // scope detected by the first write was not kept in it.
    state.installPath = QStringLiteral("/home/u/Kelvane");
    ASSERT_TRUE(InstallRegistry::writeInstallationState(state));
    EXPECT_EQ(stored(Root::CurrentUser, "InstallPath"), QStringLiteral("/home/u/Kelvane"));
}

// The full write and the single-value writers all need the key, so each reports failure by itself.
// There is no fallback to the user root, which would leave a machine installation recorded for one
// user only.
TEST_F(InstallRegistryTest, AKeyThatCannotBeCreatedFailsTheFirstWriteAndWritesNothing)
{
    // A file where the machine hive's folder should be: no key can be created there.
    QFile blocker(world.hivePath(Root::LocalMachine));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    InstallationState state;
    state.scope = InstallScope::LocalMachine;
    state.installPath = QStringLiteral("/opt/Kelvane");
    QString error;
    EXPECT_FALSE(InstallRegistry::writeInstallationState(state, &error));
    EXPECT_EQ(error, QStringLiteral("Failed to open registry key: SOFTWARE\\Orvessa\\Kelvane"));
    EXPECT_FALSE(InstallRegistry::updateLastUpdateCheck(InstallScope::LocalMachine, QDateTime::currentDateTimeUtc(), nullptr));
    // Emptied so that the next comparison sees the message of the following call and not the one
    // left from before.
    error.clear();
    EXPECT_FALSE(InstallRegistry::setUpdaterInstalled(InstallScope::LocalMachine, true, &error));
    EXPECT_EQ(error, QStringLiteral("Failed to open registry key: SOFTWARE\\Orvessa\\Kelvane"));
    EXPECT_FALSE(RegistryWorld::keyExists(Root::CurrentUser, StateKey));
}

// Values are written one after another, and the first failure ends the sequence. MainExePath is
// stored as the only value and then blocked, so exactly that write fails: the install path and the
// version come before it, while the channel, the updater flag and the updater's folder come after
// it and stay absent.
TEST_F(InstallRegistryTest, AValueThatCannotBeWrittenStopsTheWriteAndKeepsWhatWasWrittenBefore)
{
    ASSERT_TRUE(put(Root::CurrentUser, "MainExePath", QStringLiteral("/opt/Old/Kelvane.exe")));
    ASSERT_TRUE(world.replaceOnlyValueFileByFolder(Root::CurrentUser));

    InstallationState state;
    state.scope = InstallScope::CurrentUser;
    state.installPath = QStringLiteral("/opt/Kelvane");
    state.mainExePath = QStringLiteral("/opt/Kelvane/Kelvane.exe");
    state.installedVersion = QStringLiteral("2.0");
    state.updaterHome = QStringLiteral("/opt/Updater");
    QString error;
    EXPECT_FALSE(InstallRegistry::writeInstallationState(state, &error));
    EXPECT_EQ(error, QStringLiteral("Failed to write registry value: MainExePath"));
    EXPECT_EQ(stored(Root::CurrentUser, "InstallPath"), QStringLiteral("/opt/Kelvane")) << "no rollback";
    EXPECT_EQ(stored(Root::CurrentUser, "InstalledVersion"), QStringLiteral("2.0"));
    EXPECT_FALSE(stored(Root::CurrentUser, "UpdateChannel")) << "nothing after the failing value is written";
    EXPECT_FALSE(RegistryWorld::readDword(Root::CurrentUser, StateKey, QStringLiteral("UpdaterInstalled")));
    EXPECT_FALSE(stored(Root::CurrentUser, "UpdaterHome"));
}

// These writers take the scope literally and have no path to detect it from. LocalMachine goes to
// the machine root; anything else, even a number outside the enumeration, goes to the user root.
TEST_F(InstallRegistryTest, SingleValueWritersUseTheScopeAsGiven)
{
    // An offset of 3600 seconds is one hour, so 04:05:06 is stored as 03:05:06 UTC.
    const QDateTime time(QDate(2026, 2, 3), QTime(4, 5, 6), Qt::OffsetFromUTC, 3600);
    ASSERT_TRUE(InstallRegistry::updateLastUpdateCheck(InstallScope::LocalMachine, time));
    // An invalid time is not refused; it is stored as an empty text, as in the full write.
    ASSERT_TRUE(InstallRegistry::updateLastSuccessfulUpdate(InstallScope::Unknown, QDateTime()));
    ASSERT_TRUE(InstallRegistry::updateInstalledVersion(static_cast<InstallScope>(7), QStringLiteral(" 4.5 ")));
    ASSERT_TRUE(InstallRegistry::setUpdaterInstalled(InstallScope::CurrentUser, true));
    EXPECT_EQ(stored(Root::LocalMachine, "LastUpdateCheck"), QStringLiteral("2026-02-03T03:05:06Z"));
    EXPECT_EQ(stored(Root::CurrentUser, "LastSuccessfulUpdate"), QString()) << "unknown scope addresses the user";
    EXPECT_EQ(stored(Root::CurrentUser, "InstalledVersion"), QStringLiteral(" 4.5 ")) << "out-of-range scope addresses the user";
    EXPECT_EQ(RegistryWorld::readDword(Root::CurrentUser, StateKey, QStringLiteral("UpdaterInstalled")), 1u);
}

TEST_F(InstallRegistryTest, ClearRemovesTheStateKeyAndAcceptsAMissingOne)
{
    QString error = QStringLiteral("untouched");
    EXPECT_TRUE(InstallRegistry::clearInstallationState(InstallScope::LocalMachine, &error));
    EXPECT_EQ(error, QStringLiteral("untouched"));

    ASSERT_TRUE(put(Root::CurrentUser, "InstallPath", QStringLiteral("/opt/Kelvane")));
    // A subkey is added because deleting a key that still has subkeys needs a recursive removal,
    // which a plain registry key deletion does not do.
    ASSERT_TRUE(RegistryWorld::putString(Root::CurrentUser, StateKey + QStringLiteral("\\Sub"), QStringLiteral("X"), QStringLiteral("y")));
    ASSERT_TRUE(put(Root::LocalMachine, "InstallPath", QStringLiteral("/opt/Kelvane")));
    EXPECT_TRUE(InstallRegistry::clearInstallationState(InstallScope::CurrentUser, &error));
    EXPECT_FALSE(RegistryWorld::keyExists(Root::CurrentUser, StateKey));
    // Removal stops at the product's own key: the parent may hold other products, and the machine
    // root belongs to another scope.
    EXPECT_TRUE(RegistryWorld::keyExists(Root::CurrentUser, QStringLiteral("SOFTWARE\\Orvessa")));
    EXPECT_TRUE(RegistryWorld::keyExists(Root::LocalMachine, StateKey));
}

// The scope texts are matched literally by whoever reads them, such as the "local-machine"
// expected from the probe above. A number outside the enumeration reads as "unknown" and must not
// run past the known cases.
TEST(InstallRegistryNames, ScopeTextsAndSubKeys)
{
    EXPECT_EQ(InstallRegistry::scopeToString(InstallScope::Unknown), QStringLiteral("unknown"));
    EXPECT_EQ(InstallRegistry::scopeToString(InstallScope::CurrentUser), QStringLiteral("current-user"));
    EXPECT_EQ(InstallRegistry::scopeToString(InstallScope::LocalMachine), QStringLiteral("local-machine"));
    EXPECT_EQ(InstallRegistry::scopeToString(static_cast<InstallScope>(9)), QStringLiteral("unknown"));
    // Spelled out instead of using StateKey, so that the constant and the production key cannot
    // drift together unnoticed.
    EXPECT_EQ(InstallRegistry::appRegistrySubKey(), QStringLiteral("SOFTWARE\\Orvessa\\Kelvane"));
    EXPECT_EQ(InstallRegistry::uninstallRegistrySubKey(), QStringLiteral("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Kelvane"));
}

} // namespace
