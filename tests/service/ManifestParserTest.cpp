/*
 * Checks how the parser turns manifest bytes into a record: which build it picks, which values
 * come from the root, how texts, sizes and flags are converted, and what it logs. The fixture
 * empties the captured messages and passes JSON literals to the parser. The table tests name the
 * record's field by a pointer to member, so one test body serves many fields. Unusable values
 * leave the field's default without a warning; only bytes that are not JSON give one.
 */
#include "service/ManifestParser.h"

#include "support/MessageCapture.h"

#include "support/QtPrinting.h"

#include <gtest/gtest.h>

namespace {

// Checks every field but platformKey, which the callers check themselves: it is empty when the
// bytes are not JSON, but "windows" for a root that is an array. Of the flags, only
// restartRequired is false by default.
void expectDefaultsExceptKey(const AppManifest &record)
{
    EXPECT_TRUE(record.appName.isEmpty());
    EXPECT_TRUE(record.version.isEmpty());
    EXPECT_TRUE(record.forceUpdateVersion.isEmpty());
    EXPECT_TRUE(record.zipUrl.isEmpty());
    EXPECT_TRUE(record.zipSha256.isEmpty());
    EXPECT_EQ(record.zipSize, 0);
    EXPECT_TRUE(record.mainExe.isEmpty());
    EXPECT_TRUE(record.installerSha256.isEmpty());
    EXPECT_TRUE(record.mainExeSha256.isEmpty());
    EXPECT_TRUE(record.silentDownload);
    EXPECT_TRUE(record.closeRunningApp);
    EXPECT_FALSE(record.restartRequired);
    EXPECT_TRUE(record.notifyUser);
}

class ManifestParserTest : public ::testing::Test
{
protected:
    void SetUp() override { MessageCapture::messages().clear(); }

    // The text ends at its first zero byte, so a document with an embedded zero cannot be passed
    // this way.
    AppManifest parse(const char *document) const { return parser.parse(QByteArray(document)); }

    MessageCapture capture;
    ManifestParser parser;
};

// Each text has a value of its own and each flag is the opposite of its default, so a field that
// is swapped with another or not read at all shows up.
TEST_F(ManifestParserTest, ReadsEveryFieldOfTheSelectedBuildAndSummarisesIt)
{
    const AppManifest record = parse(R"({"platforms":{"windows":{
        "app_name":"Kelvane","version":"2.1.0","force_update_version":"2.0","zip_url":"https://u.example/k.zip",
        "zip_sha256":"aa","zip_size":4096,"main_exe":"Kelvane.exe","installer_sha256":"bb","main_exe_sha256":"cc",
        "update_policy":{"silent_download":false,"close_running_app":false,"restart_required":true,"notify_user":false}}}})");

    EXPECT_EQ(record.platformKey, QStringLiteral("windows"));
    EXPECT_EQ(record.appName, QStringLiteral("Kelvane"));
    EXPECT_EQ(record.version, QStringLiteral("2.1.0"));
    EXPECT_EQ(record.forceUpdateVersion, QStringLiteral("2.0"));
    EXPECT_EQ(record.zipUrl, QStringLiteral("https://u.example/k.zip"));
    EXPECT_EQ(record.zipSha256, QStringLiteral("aa"));
    EXPECT_EQ(record.zipSize, 4096);
    EXPECT_EQ(record.mainExe, QStringLiteral("Kelvane.exe"));
    EXPECT_EQ(record.installerSha256, QStringLiteral("bb"));
    EXPECT_EQ(record.mainExeSha256, QStringLiteral("cc"));
    EXPECT_FALSE(record.silentDownload);
    EXPECT_FALSE(record.closeRunningApp);
    EXPECT_TRUE(record.restartRequired);
    EXPECT_FALSE(record.notifyUser);

    EXPECT_TRUE(capture.texts(QtWarningMsg).isEmpty());
    // The whole summary is compared. The quotation marks come from QDebug, which puts them around
    // each QString, so a change in how the message is streamed breaks this test.
    EXPECT_EQ(capture.texts(QtDebugMsg),
              QList<QString>{QStringLiteral("Parsed manifest for platform [ \"windows\" ]: \"Kelvane\" v \"2.1.0\" "
                                            "force>= \"2.0\" - ZIP: \"https://u.example/k.zip\" - Size: 4096 bytes")});
}

// The document stops after a comma, so it cannot be parsed and no build is selected. That is why
// the platform key is empty too.
TEST_F(ManifestParserTest, BytesThatAreNotJsonGiveTheDefaultRecordAndOneWarning)
{
    const AppManifest record = parse(R"({"app_name":"Kelvane",)");

    expectDefaultsExceptKey(record);
    EXPECT_TRUE(record.platformKey.isEmpty());
    EXPECT_EQ(capture.texts(QtWarningMsg),
              QList<QString>{QStringLiteral("Manifest JSON parse error: \"unterminated object\"")});
    EXPECT_TRUE(capture.texts(QtDebugMsg).isEmpty()) << "no summary";
}

// An array is valid JSON, so there is no warning. It counts as an object without members: the name
// inside the element is not found, the key falls back to "windows" and the summary is still
// logged.
TEST_F(ManifestParserTest, RootArrayIsReadAsAnEmptyFlatManifest)
{
    const AppManifest record = parse(R"([{"app_name":"Kelvane"}])");

    expectDefaultsExceptKey(record);
    EXPECT_EQ(record.platformKey, QStringLiteral("windows"));
    EXPECT_TRUE(capture.texts(QtWarningMsg).isEmpty());
    EXPECT_EQ(capture.texts(QtDebugMsg).size(), 1);
}

// The build itself holds only the archive address. The name, both versions and the policy are
// taken from the root.
TEST_F(ManifestParserTest, RootDefaultsReachTheRecord)
{
    const AppManifest record = parse(R"({"app_name":"Kelvane","version":"2.0","force_update_version":"1.5",
        "update_policy":{"notify_user":false},"platforms":{"win":{"zip_url":"https://u.example/k.zip"}}})");

    EXPECT_EQ(record.platformKey, QStringLiteral("win"));
    EXPECT_EQ(record.appName, QStringLiteral("Kelvane"));
    EXPECT_EQ(record.version, QStringLiteral("2.0"));
    EXPECT_EQ(record.forceUpdateVersion, QStringLiteral("1.5"));
    EXPECT_FALSE(record.notifyUser);
    EXPECT_EQ(record.zipUrl, QStringLiteral("https://u.example/k.zip"));
}

// The build for arch "sparc" is taken only as a fallback. It still gets the name and version from
// the root, but not the minimum version 1.5, which does reach the "win" build in the test above.
TEST_F(ManifestParserTest, WindowsFallbackGetsNoMinimumVersionFromTheRoot)
{
    const AppManifest record = parse(R"({"app_name":"Kelvane","version":"2.0","force_update_version":"1.5",
        "platforms":{"windows":{"arch":"sparc"}}})");

    EXPECT_EQ(record.platformKey, QStringLiteral("windows"));
    EXPECT_EQ(record.appName, QStringLiteral("Kelvane"));
    EXPECT_EQ(record.version, QStringLiteral("2.0"));
    EXPECT_TRUE(record.forceUpdateVersion.isEmpty());
}

// field selects the text to compare, and expected is read as UTF-8.
struct TextCase {
    const char *name;
    const char *document;
    QString AppManifest::*field;
    const char *expected;
};

class ParserTextFields : public ManifestParserTest, public ::testing::WithParamInterface<TextCase> {};

TEST_P(ParserTextFields, AreTrimmedStringsAndEmptyOtherwise)
{
    const TextCase &row = GetParam();
    EXPECT_EQ(parse(row.document).*row.field, QString::fromUtf8(row.expected));
}

// These documents have no platforms member, so the root itself is read as the build. The \r\n and
// \t are JSON escapes, which become real blanks before the trimming. Other JSON types are not
// converted: the number 2 gives an empty version, not "2".
INSTANTIATE_TEST_SUITE_P(
    Texts, ParserTextFields,
    ::testing::Values(
        TextCase{"BlanksAndLineBreakTrimmed", R"({"version":"  2.0\r\n"})", &AppManifest::version, "2.0"},
        TextCase{"InnerBlanksKept", R"({"app_name":"\t Kel vane "})", &AppManifest::appName, "Kel vane"},
        TextCase{"LetterCaseKept", R"({"zip_sha256":" ABCdef "})", &AppManifest::zipSha256, "ABCdef"},
        TextCase{"NumberIsEmpty", R"({"version":2})", &AppManifest::version, ""},
        TextCase{"BooleanIsEmpty", R"({"zip_url":true})", &AppManifest::zipUrl, ""},
        TextCase{"NullIsEmpty", R"({"main_exe":null})", &AppManifest::mainExe, ""},
        TextCase{"ObjectIsEmpty", R"({"installer_sha256":{"value":"aa"}})", &AppManifest::installerSha256, ""},
        TextCase{"ArrayIsEmpty", R"({"main_exe_sha256":["aa"]})", &AppManifest::mainExeSha256, ""},
        TextCase{"AbsentIsEmpty", R"({"version":"2.0"})", &AppManifest::forceUpdateVersion, ""},
        TextCase{"MinimumVersionRead", R"({"force_update_version":" 1.5 "})", &AppManifest::forceUpdateVersion, "1.5"}),
    [](const ::testing::TestParamInfo<TextCase> &info) { return std::string(info.param.name); });

struct SizeCase {
    const char *name;
    const char *document;
    qint64 expected;
};

class ParserZipSize : public ManifestParserTest, public ::testing::WithParamInterface<SizeCase> {};

// The parser hands on even a negative size; the validator is the one that refuses sizes out of
// range. Code that uses the record's size depends on that check.
TEST_P(ParserZipSize, IsTakenAsIsWithoutRangeCheck)
{
    EXPECT_EQ(parse(GetParam().document).zipSize, GetParam().expected);
}

// 5000000000 needs more than 32 bits and would come out as 705032704 if cut to them. Digits in a
// string are converted, but other text gives 0, just like an absent or null size.
INSTANTIATE_TEST_SUITE_P(
    Sizes, ParserZipSize,
    ::testing::Values(SizeCase{"Number", R"({"zip_size":4096})", 4096},
                      SizeCase{"StringOfDigits", R"({"zip_size":"4096"})", 4096},
                      SizeCase{"NegativeKept", R"({"zip_size":-5})", -5},
                      SizeCase{"BeyondInt32", R"({"zip_size":5000000000})", 5000000000LL},
                      SizeCase{"Absent", R"({"version":"1"})", 0},
                      SizeCase{"TextNotANumber", R"({"zip_size":"big"})", 0},
                      SizeCase{"Null", R"({"zip_size":null})", 0}),
    [](const ::testing::TestParamInfo<SizeCase> &info) { return std::string(info.param.name); });

// flag selects the policy member to compare; the other flags of the record are not looked at in
// that row.
struct FlagCase {
    const char *name;
    const char *document;
    bool AppManifest::*flag;
    bool expected;
};

class ParserPolicyFlags : public ManifestParserTest, public ::testing::WithParamInterface<FlagCase> {};

TEST_P(ParserPolicyFlags, AreSetOnlyByJsonBooleans)
{
    EXPECT_EQ(parse(GetParam().document).*GetParam().flag, GetParam().expected);
}

// The ignored values are chosen so that converting them would flip the flag: "false", 0 and null
// stand against defaults of true, and 1 against a default of false. A default in the result thus
// proves that the value was skipped.
INSTANTIATE_TEST_SUITE_P(
    Flags, ParserPolicyFlags,
    ::testing::Values(
        FlagCase{"NoPolicyKeepsNotify", R"({"version":"1"})", &AppManifest::notifyUser, true},
        FlagCase{"NoPolicyKeepsRestart", R"({"version":"1"})", &AppManifest::restartRequired, false},
        FlagCase{"PolicyNotAnObject", R"({"update_policy":[false]})", &AppManifest::closeRunningApp, true},
        FlagCase{"StringFalseIgnored", R"({"update_policy":{"notify_user":"false"}})", &AppManifest::notifyUser, true},
        FlagCase{"NumberOneIgnored", R"({"update_policy":{"restart_required":1}})", &AppManifest::restartRequired, false},
        FlagCase{"NumberZeroIgnored", R"({"update_policy":{"close_running_app":0}})", &AppManifest::closeRunningApp, true},
        FlagCase{"NullIgnored", R"({"update_policy":{"silent_download":null}})", &AppManifest::silentDownload, true},
        FlagCase{"FalseClearsNotify", R"({"update_policy":{"notify_user":false}})", &AppManifest::notifyUser, false},
        FlagCase{"TrueSetsRestart", R"({"update_policy":{"restart_required":true}})", &AppManifest::restartRequired, true},
        FlagCase{"FalseClearsClose", R"({"update_policy":{"close_running_app":false}})", &AppManifest::closeRunningApp, false},
        FlagCase{"FalseClearsSilent", R"({"update_policy":{"silent_download":false}})", &AppManifest::silentDownload, false}),
    [](const ::testing::TestParamInfo<FlagCase> &info) { return std::string(info.param.name); });

TEST(ManifestParserClass, IsAQObjectThatTakesItsParent)
{
    QObject parent;
    // The parent owns the parser and deletes it at the end of the test, so there is no delete
    // here.
    auto *parser = new ManifestParser(&parent);
    // The class name comes from the parser's own meta-object; without the Q_OBJECT macro it would
    // read "QObject".
    EXPECT_STREQ(parser->metaObject()->className(), "ManifestParser");
    EXPECT_EQ(parser->parent(), &parent);
}

} // namespace
