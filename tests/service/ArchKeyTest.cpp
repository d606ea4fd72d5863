/*
 * Checks how a processor name is reduced to a short key, and how that key and an operating system
 * name expand into an ordered list of platform keys. Both rules are driven by tables whose first
 * column becomes the test name. The last test takes the key of the machine it runs on and checks
 * that the client header and the candidate list are built from that same key.
 */
#include "service/ArchKey.h"

#include "support/QtPrinting.h"

#include <gtest/gtest.h>

namespace {

struct ArchKeyCase {
    const char *name;
    const char *cpuArchitecture;
    const char *archKey;
};

class ArchKeyRule : public ::testing::TestWithParam<ArchKeyCase> {};

TEST_P(ArchKeyRule, ReducesTheProcessorName)
{
    const ArchKeyCase &row = GetParam();
    EXPECT_EQ(Security::archKeyForCpuArchitecture(QString::fromLatin1(row.cpuArchitecture)),
              QString::fromLatin1(row.archKey));
}

// The rows fix the order of the rule: lower the letters, look for a known name anywhere in the
// text, and otherwise return the lowered text untrimmed. The Arm names are tried before the x64
// ones, so "arm64_x64" gives "arm64". An unlisted name such as "amd64" passes through as it is.
INSTANTIATE_TEST_SUITE_P(
    Processors, ArchKeyRule,
    ::testing::Values(ArchKeyCase{"X86_64IsX64", "x86_64", "x64"},
                      ArchKeyCase{"X64StaysX64", "x64", "x64"},
                      ArchKeyCase{"Aarch64IsArm64", "aarch64", "arm64"},
                      ArchKeyCase{"Arm64StaysArm64", "arm64", "arm64"},
                      ArchKeyCase{"I686IsX86", "i686", "x86"},
                      ArchKeyCase{"I386IsX86", "i386", "x86"},
                      ArchKeyCase{"X86StaysX86", "x86", "x86"},
                      ArchKeyCase{"CapitalsAreLoweredFirst", "X86_64", "x64"},
                      ArchKeyCase{"CapitalArm", "ARM64", "arm64"},
                      ArchKeyCase{"Ia64UnknownStaysLowered", "IA64", "ia64"},
                      ArchKeyCase{"Amd64IsNotRecognised", "amd64", "amd64"},
                      ArchKeyCase{"ContainedNameCounts", "my-aarch64-board", "arm64"},
                      ArchKeyCase{"ArmBeforeX64Rule", "arm64_x64", "arm64"},
                      ArchKeyCase{"NothingIsTrimmed", " riscv64 ", " riscv64 "}),
    [](const ::testing::TestParamInfo<ArchKeyCase> &info) { return std::string(info.param.name); });

// The list is compared with its order, since an earlier key is looked up before a later one.
struct CandidateCase {
    const char *name;
    const char *osName;
    const char *archKey;
    QList<QString> candidates;
};

class CandidateKeys : public ::testing::TestWithParam<CandidateCase> {};

TEST_P(CandidateKeys, ListsTheKeysInLookupOrder)
{
    const CandidateCase &row = GetParam();
    EXPECT_EQ(platformCandidates(QString::fromLatin1(row.osName), QString::fromLatin1(row.archKey)), row.candidates);
}

// Names with a processor come first, own key before alias, and the bare system names last. For
// windows and x64 that is three system names, two separators and two processor names, so 12 keys,
// plus 3 bare ones: 15. x86 has no alias and gets 6 plus 3. A system name in other letter case,
// such as "Windows", gets no alternative system names.
INSTANTIATE_TEST_SUITE_P(
    Lists, CandidateKeys,
    ::testing::Values(
        CandidateCase{"WindowsX64",
                      "windows",
                      "x64",
                      {"windows-x64", "windows_x64", "win-x64", "win_x64", "win32-x64", "win32_x64", "windows-x86_64",
                       "windows_x86_64", "win-x86_64", "win_x86_64", "win32-x86_64", "win32_x86_64", "windows", "win",
                       "win32"}},
        CandidateCase{"WindowsArm64",
                      "windows",
                      "arm64",
                      {"windows-arm64", "windows_arm64", "win-arm64", "win_arm64", "win32-arm64", "win32_arm64",
                       "windows-aarch64", "windows_aarch64", "win-aarch64", "win_aarch64", "win32-aarch64",
                       "win32_aarch64", "windows", "win", "win32"}},
        CandidateCase{"WindowsX86HasNoAliasKeys",
                      "windows",
                      "x86",
                      {"windows-x86", "windows_x86", "win-x86", "win_x86", "win32-x86", "win32_x86", "windows", "win",
                       "win32"}},
        CandidateCase{"WindowsUnknownProcessor",
                      "windows",
                      "ia64",
                      {"windows-ia64", "windows_ia64", "win-ia64", "win_ia64", "win32-ia64", "win32_ia64", "windows",
                       "win", "win32"}},
        CandidateCase{"MacAliases",
                      "mac",
                      "x86",
                      {"mac-x86", "mac_x86", "macos-x86", "macos_x86", "darwin-x86", "darwin_x86", "mac", "macos",
                       "darwin"}},
        CandidateCase{"LinuxAlone", "linux", "arm64", {"linux-arm64", "linux_arm64", "linux-aarch64", "linux_aarch64", "linux"}},
        CandidateCase{"OsNameCaseCounts", "Windows", "x86", {"Windows-x86", "Windows_x86", "Windows"}}),
    [](const ::testing::TestParamInfo<CandidateCase> &info) { return std::string(info.param.name); });

// The processor is not known beforehand, so the results are compared with each other rather than
// with literals. The check for an empty key comes first because an empty key would pass the
// lower-case check. The system name is fixed to "windows".
TEST(ArchKeyOfThisMachine, HeaderCandidatesAndKeyAgree)
{
    const QString archKey = Security::currentArchKey();
    ASSERT_FALSE(archKey.isEmpty());
    EXPECT_EQ(archKey, archKey.toLower());
    EXPECT_EQ(UpdateCore::clientArchHeader(), archKey.toUtf8());
    EXPECT_EQ(Security::osArchCandidates(), platformCandidates(QStringLiteral("windows"), archKey));
}

} // namespace
