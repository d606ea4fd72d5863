/*
 * Checks how the product's data folders are built from environment variables, with platform
 * folders as the fallback, and how path text is normalised. The folder tests change variables
 * through a ScopedEnvironment of their own and then call the path functions, so the functions must
 * read the environment at the time of the call. The normalisation cases need no environment,
 * because the text is taken as it stands.
 */
#include "core/DataFolders.h"
#include "core/PathNormalization.h"

#include "platform/known_folders.h"
#include "support/QtPrinting.h"
#include "support/ScopedEnvironment.h"

#include <gtest/gtest.h>

namespace {

TEST(DataFolders, SubfoldersLiveUnderOrvessaKelvaneOfProgramData)
{
    ScopedEnvironment env;
    // The trailing backslash must not lead to a doubled separator: "C:\ProgramData\" becomes
    // "C:/ProgramData" in front of "/Orvessa/Kelvane".
    env.set("ProgramData", "C:\\ProgramData\\");
    EXPECT_EQ(UpdateCore::productDataPath(), QStringLiteral("C:/ProgramData/Orvessa/Kelvane"));
    EXPECT_EQ(UpdateCore::productDataSubfolderPath(QStringLiteral("Cache")), QStringLiteral("C:/ProgramData/Orvessa/Kelvane/Cache"));
    EXPECT_EQ(UpdateCore::productDataSubfolderPath(QStringLiteral("Staging")), QStringLiteral("C:/ProgramData/Orvessa/Kelvane/Staging"));
}

TEST(DataFolders, UnsetVariablesFallBackToThePlatformFolders)
{
    ScopedEnvironment env;
    env.unset("ProgramData");
    env.unset("ProgramFiles");
    env.unset("SystemRoot");
    using platform::KnownFolder;
    // Comparing with fallbackFolder holds on every platform; the literals further down pin the
    // actual folders outside Windows.
    EXPECT_EQ(UpdateCore::programDataPath(), QString::fromStdU16String(platform::fallbackFolder(KnownFolder::ProgramData)));
    EXPECT_EQ(UpdateCore::programFilesPath(), QString::fromStdU16String(platform::fallbackFolder(KnownFolder::ProgramFiles)));
    EXPECT_EQ(UpdateCore::systemRootPath(), QString::fromStdU16String(platform::fallbackFolder(KnownFolder::SystemRoot)));
#ifndef Q_OS_WIN
    EXPECT_EQ(UpdateCore::programDataPath(), QStringLiteral("/var/lib"));
    EXPECT_EQ(UpdateCore::programFilesPath(), QStringLiteral("/opt"));
    EXPECT_EQ(UpdateCore::systemRootPath(), QStringLiteral("/usr"));
#endif
}

TEST(DataFolders, AnEmptyVariableIsTakenAsSetNotAsAbsent)
{
#ifdef Q_OS_WIN
    GTEST_SKIP() << "Windows's C runtime holds no empty variable: setting one to empty removes it";
#endif
    ScopedEnvironment env;
    // The empty text is used as the base, so the result starts at "/Orvessa/Kelvane" and not below
    // the fallback folder.
    env.set("ProgramData", "");
    EXPECT_EQ(UpdateCore::productDataPath(), QStringLiteral("/Orvessa/Kelvane"));
}

struct NormalizeCase {
    const char *name;
    const char *input;
    const char *expected;
};

class PathNormalization : public ::testing::TestWithParam<NormalizeCase> {};

TEST_P(PathNormalization, TrimsUsesSlashesCleansAndKeepsCase)
{
    EXPECT_EQ(UpdateCore::normalizePath(QString::fromUtf8(GetParam().input)), QString::fromUtf8(GetParam().expected));
}

// Blanks inside a path survive and those around it go, so text of blanks alone becomes empty. ".."
// takes the folder before it away: "Apps//Old/../Kelvane" gives "Apps/Kelvane".
INSTANTIATE_TEST_SUITE_P(
    Paths, PathNormalization,
    ::testing::Values(
        NormalizeCase{"Empty", "", ""},
        NormalizeCase{"BlanksOnly", "   ", ""},
        NormalizeCase{"WindowsFolderWithTrailingSeparator", "  C:\\Apps\\Kelvane\\ ", "C:/Apps/Kelvane"},
        NormalizeCase{"DotsAndDoubledSeparators", "C:/Apps//Old/../Kelvane/./bin", "C:/Apps/Kelvane/bin"},
        NormalizeCase{"LetterCaseKept", "c:\\PROGRAM Files\\Orvessa", "c:/PROGRAM Files/Orvessa"},
        NormalizeCase{"EnvironmentReferenceTakenLiterally", "%ProgramFiles%\\Kelvane", "%ProgramFiles%/Kelvane"}),
    [](const ::testing::TestParamInfo<NormalizeCase> &info) { return std::string(info.param.name); });

} // namespace
