/*
 * Drives SecurityManager with update manifests, package addresses and digest texts, and compares
 * the verdict, the error text and the emitted events with fixed expectations. A manifest starts as
 * validBuild(), is altered by a table row or a test, is wrapped by manifestWith() and goes through
 * ValidatorFixture::validate(), which returns an Outcome. Address rows skip the manifest and call
 * isTrustedUpdateUrl() on the fixture's manager, while digest rows need no manager because
 * isValidSha256() is static. Expected texts are exact, so a changed message, event or order of
 * checks in the service shows up here as a failure.
 */
#include "service/ManifestParser.h"
#include "service/SecurityManager.h"

#include "JsonText.h"

#include <QJsonArray>
#include <QJsonDocument>

#include "support/QtPrinting.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Shares scheme, host and default port with the zip_url of validBuild(), so the address check
// passes unless a row changes one of the two.
const char *const ManifestUrl = "https://updates.example.com/kelvane/manifest.json";
// Sixteen hex digits written four times, 64 in all, which is the length the digest check demands.
const char *const Digest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A build that passes every check; rows change one member of it.
QJsonObject validBuild()
{
    const QString hash = QString::fromLatin1(Digest);
    // The version has three parts and the minimum version two; the AllChecksPass row therefore
    // also shows that both lengths are accepted.
    return QJsonObject{{"app_name", "Kelvane"},
                       {"version", "2.1.0"},
                       {"force_update_version", "2.0"},
                       {"zip_url", "https://updates.example.com/packages/kelvane-2.1.0.zip"},
                       {"zip_sha256", hash},
                       {"zip_size", 4096},
                       {"main_exe", "Kelvane.exe"},
                       {"installer_sha256", hash},
                       {"main_exe_sha256", hash}};
}

// Puts the build under the "windows" key, which is why expected texts name that platform. The
// insert comes after the copy of rootMembers, so a "platforms" member passed in there would be
// replaced.
QByteArray manifestWith(const QJsonObject &build, const QJsonObject &rootMembers = {})
{
    QJsonObject root = rootMembers;
    root.insert("platforms", QJsonObject{{"windows", build}});
    return QJsonDocument(root).toJson(QJsonDocument::Compact);
}

// What one validate() call produced. The events keep the order in which they were emitted.
struct Outcome {
    bool valid = false;
    QString error;
    QList<QString> events;
};

// The receiver is connected for one call, so every event of that call is seen in order.
class ValidatorFixture : public ::testing::Test
{
protected:
    Outcome validate(const QByteArray &data, const char *address = ManifestUrl)
    {
        Outcome outcome;
        // A marker no real failure would produce: if it is still there afterwards, validation did
        // not write to the error.
        outcome.error = QStringLiteral("untouched");
        // A lambda connected without a context object runs directly inside the emit, so the list
        // is complete as soon as validateManifest() returns, with no event loop.
        const auto connection = QObject::connect(&manager, &Security::SecurityManager::securityEvent,
                                                 [&outcome](const QString &event) { outcome.events << event; });
        outcome.valid = manager.validateManifest(data, QUrl(QString::fromLatin1(address), QUrl::TolerantMode), outcome.error);
        // The lambda holds a reference to the local outcome while the manager lives on. Without
        // the disconnect, a second validate() in the same test would write into an Outcome that no
        // longer exists.
        QObject::disconnect(connection);
        return outcome;
    }

    // GoogleTest builds a new fixture for each test and each row, so no manager state passes from
    // one to the next.
    Security::SecurityManager manager;
};

// Lets the tables hold plain literals and still be compared with the recorded QString list, both
// in length and in order.
QList<QString> eventList(const std::vector<const char *> &texts)
{
    QList<QString> events;
    for (const char *text : texts)
        events << QString::fromUtf8(text);
    return events;
}

// One change to the valid build and its expected result. The address comes last with a default, so
// rows that use the ordinary manifest address can leave it out.
struct CheckCase {
    const char *name;
    const char *changes; // members put into the valid build
    const char *removed; // member taken out of it, or nullptr
    const char *error;   // nullptr: the manifest passes
    // The complete list expected: an additional event fails the row just as a missing one does.
    std::vector<const char *> events;
    const char *address = ManifestUrl;
};

// Makes GoogleTest print the row's name in failure output instead of the bytes of the struct.
std::ostream &operator<<(std::ostream &out, const CheckCase &row)
{
    return out << row.name;
}

// Uses WithParamInterface because ValidatorFixture already derives from Test; TestWithParam would
// bring in a second Test base.
class ValidatorChecks : public ValidatorFixture, public ::testing::WithParamInterface<CheckCase> {};

// Builds the row's manifest in two steps, changes first and removal second, then checks verdict,
// error and events together. A row with several faults expects just the error of the check that
// comes first.
TEST_P(ValidatorChecks, ReportTheFirstFailureAndTheirEventsInOrder)
{
    const CheckCase &row = GetParam();
    QJsonObject build = validBuild();
    const QJsonObject changes = jsonObject(row.changes);
    // Inserting under an existing key replaces its value, whatever its type. {"zip_size":null}
    // thus leaves the member present but null, which is a different case from removing it.
    for (auto it = changes.begin(); it != changes.end(); ++it)
        build.insert(it.key(), it.value());
    // Runs after the changes, so a member named in both would end up absent.
    if (row.removed)
        build.remove(QLatin1String(row.removed));

    const Outcome outcome = validate(manifestWith(build), row.address);

    EXPECT_EQ(outcome.valid, row.error == nullptr);
    // Covers both directions: a failure must set the exact text, and a pass must leave the seeded
    // marker alone.
    EXPECT_EQ(outcome.error, row.error ? QString::fromUtf8(row.error) : QStringLiteral("untouched"));
    EXPECT_EQ(outcome.events, eventList(row.events));
}

// Sent as the last event of each passing row, so its absence from a failing row shows that
// validation stopped early.
const char *const ValidationPassed = "Manifest validation passed (platform=windows)";
// A notice and not a failure: manifests and addresses that cause it are still accepted.
const char *const HttpEvent = "Manifest transport is using HTTP; integrity depends on hash verification only";

// Rows follow the order of the checks: required members, address, digests, size, executable name,
// versions. MissingZipUrlStopsLaterChecks also carries a bad digest and version, yet expects only
// the missing member. The size limit is inclusive: 2147483648 is 2 x 1024 x 1024 x 1024 and
// passes, while 2147483649 fails. The two optional-looking digests differ: a blank main_exe_sha256
// passes although an absent one fails, but an empty installer_sha256 is refused. The lambda at the
// end turns each row name into a test name, so names must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(
    OnePerCheck, ValidatorChecks,
    ::testing::Values(
        CheckCase{"AllChecksPass", "{}", nullptr, nullptr, {ValidationPassed}},
        CheckCase{"MissingAppName", "{}", "app_name", "Missing required field for platform 'windows': app_name",
                  {"Manifest missing field: app_name (platform=windows)"}},
        CheckCase{"MissingZipUrlStopsLaterChecks", R"({"zip_sha256":"bad","version":"x"})", "zip_url",
                  "Missing required field for platform 'windows': zip_url",
                  {"Manifest missing field: zip_url (platform=windows)"}},
        CheckCase{"MissingMainExeSha256", "{}", "main_exe_sha256",
                  "Missing required field for platform 'windows': main_exe_sha256",
                  {"Manifest missing field: main_exe_sha256 (platform=windows)"}},
        CheckCase{"NullZipUrlIsPresentButNoAddress", R"({"zip_url":null})", nullptr, "Invalid update URL",
                  {"Invalid manifest URL: "}},
        CheckCase{"ZipUrlOnOtherHost", R"({"zip_url":"  https://cdn.example.net/k.zip "})", nullptr,
                  "Update URL host does not match manifest host", {"Invalid manifest URL: https://cdn.example.net/k.zip"}},
        CheckCase{"ZipHashTooShort", R"({"zip_sha256":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcde"})",
                  nullptr, "Invalid SHA256 hash format in manifest", {"Invalid zip hash format"}},
        CheckCase{"InstallerHashNotHex",
                  R"({"installer_sha256":"g123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"})", nullptr,
                  "Invalid installer SHA256 hash format in manifest", {"Invalid installer hash format"}},
        CheckCase{"EmptyInstallerHash", R"({"installer_sha256":""})", nullptr,
                  "Invalid installer SHA256 hash format in manifest", {"Invalid installer hash format"}},
        CheckCase{"MainExeHashTooLong",
                  R"({"main_exe_sha256":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0"})", nullptr,
                  "Invalid main_exe SHA256 hash format in manifest", {"Invalid main executable hash format"}},
        CheckCase{"EmptyMainExeHashPasses", R"({"main_exe_sha256":"  "})", nullptr, nullptr, {ValidationPassed}},
        CheckCase{"HashesTrimmedAndUpperCasePass",
                  R"({"zip_sha256":" 0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF\n"})", nullptr,
                  nullptr, {ValidationPassed}},
        CheckCase{"ZipSizeZero", R"({"zip_size":0})", nullptr, "Invalid file size in manifest",
                  {"Manifest zip_size is outside allowed range"}},
        CheckCase{"ZipSizeNegative", R"({"zip_size":-1})", nullptr, "Invalid file size in manifest",
                  {"Manifest zip_size is outside allowed range"}},
        CheckCase{"ZipSizeAboveTwoGiB", R"({"zip_size":2147483649})", nullptr, "Invalid file size in manifest",
                  {"Manifest zip_size is outside allowed range"}},
        CheckCase{"ZipSizeNull", R"({"zip_size":null})", nullptr, "Invalid file size in manifest",
                  {"Manifest zip_size is outside allowed range"}},
        CheckCase{"ZipSizeText", R"({"zip_size":"large"})", nullptr, "Invalid file size in manifest",
                  {"Manifest zip_size is outside allowed range"}},
        CheckCase{"ZipSizeExactlyTwoGiBPasses", R"({"zip_size":2147483648})", nullptr, nullptr, {ValidationPassed}},
        CheckCase{"ZipSizeAsStringPasses", R"({"zip_size":"4096"})", nullptr, nullptr, {ValidationPassed}},
        CheckCase{"MainExeInFolder", R"({"main_exe":"bin/Kelvane.exe"})", nullptr,
                  "Invalid main executable name in manifest", {"Manifest main_exe is invalid"}},
        CheckCase{"MainExeWithBackslash", R"({"main_exe":"bin\\Kelvane.exe"})", nullptr,
                  "Invalid main executable name in manifest", {"Manifest main_exe is invalid"}},
        CheckCase{"MainExeWithDotDot", R"({"main_exe":"Kelvane..exe"})", nullptr,
                  "Invalid main executable name in manifest", {"Manifest main_exe is invalid"}},
        CheckCase{"MainExeBlank", R"({"main_exe":" "})", nullptr, "Invalid main executable name in manifest",
                  {"Manifest main_exe is invalid"}},
        CheckCase{"MainExeWithoutExeEnding", R"({"main_exe":"Kelvane.bin"})", nullptr,
                  "Invalid main executable name for platform 'windows'",
                  {"Manifest main_exe has wrong extension for windows"}},
        CheckCase{"MainExeEndingInCapitalsPasses", R"({"main_exe":" Kelvane.EXE "})", nullptr, nullptr, {ValidationPassed}},
        CheckCase{"VersionWithSuffix", R"({"version":"2.1.0-beta"})", nullptr, "Invalid semantic version in manifest",
                  {"Manifest version is invalid"}},
        CheckCase{"VersionAsNumber", R"({"version":2})", nullptr, "Invalid semantic version in manifest",
                  {"Manifest version is invalid"}},
        CheckCase{"MinimumVersionInvalid", R"({"force_update_version":"two"})", nullptr,
                  "Invalid force_update_version in manifest", {"Manifest force_update_version is invalid"}},
        CheckCase{"MinimumVersionEmptyPasses", R"({"force_update_version":""})", nullptr, nullptr, {ValidationPassed}},
        CheckCase{"MinimumVersionAbsentPasses", "{}", "force_update_version", nullptr, {ValidationPassed}},
        CheckCase{"HttpPackageUnderHttpManifestPasses", R"({"zip_url":"http://updates.example.com/k.zip"})", nullptr,
                  nullptr, {HttpEvent, ValidationPassed}, "http://updates.example.com/manifest.json"},
        CheckCase{"HttpEventComesBeforeALaterFailure",
                  R"({"zip_url":"http://updates.example.com/k.zip","version":"v2"})", nullptr,
                  "Invalid semantic version in manifest", {HttpEvent, "Manifest version is invalid"},
                  "http://updates.example.com/manifest.json"}),
    [](const ::testing::TestParamInfo<CheckCase> &info) { return std::string(info.param.name); });

// Empty input is the one failure here that sets an error without emitting an event.
TEST_F(ValidatorFixture, EmptyDataFailsWithoutEvent)
{
    const Outcome outcome = validate(QByteArray());
    EXPECT_FALSE(outcome.valid);
    EXPECT_EQ(outcome.error, QStringLiteral("Empty manifest received"));
    EXPECT_TRUE(outcome.events.isEmpty());
}

// Tests both sides of the limit with the same content, so that size alone decides the result.
TEST_F(ValidatorFixture, SizeLimitIs32768Bytes)
{
    const QByteArray manifest = manifestWith(validBuild());
    // JSON permits whitespace before the root value, so padding in front changes the size and not
    // the meaning. The number of blanks is the limit minus the manifest's own size.
    const QByteArray atLimit = QByteArray(32768 - manifest.size(), ' ') + manifest;
    // Guards the arithmetic above: if the sample manifest outgrew the limit, the padding could not
    // bring the total to 32768 and the rest would prove nothing.
    ASSERT_EQ(atLimit.size(), 32768);

    const Outcome passes = validate(atLimit);
    EXPECT_TRUE(passes.valid) << passes.error.toStdString();

    // One more blank makes 32769 bytes, and the event reports that actual size, not the limit.
    const Outcome fails = validate(' ' + atLimit);
    EXPECT_FALSE(fails.valid);
    EXPECT_EQ(fails.error, QStringLiteral("Manifest too large"));
    EXPECT_EQ(fails.events, QList<QString>{QStringLiteral("Manifest size exceeded: 32769")});
}

// The part after "Invalid JSON: " is QJsonParseError's own wording, so a Qt release that rephrases
// it, or an installed translation, would break this expectation.
TEST_F(ValidatorFixture, InvalidJsonCarriesQtsDescription)
{
    // Three braces open and two close, which leaves the root object unterminated.
    const Outcome outcome = validate(R"({"platforms":{"windows":{}})");
    EXPECT_FALSE(outcome.valid);
    EXPECT_EQ(outcome.error, QStringLiteral("Invalid JSON: unterminated object"));
    EXPECT_EQ(outcome.events, QList<QString>{QStringLiteral("Manifest JSON parse failed")});
}

TEST_F(ValidatorFixture, RootArrayIsRejected)
{
    // The array is well-formed and holds a valid manifest, so only the type of the root can be the
    // reason for refusal.
    const Outcome outcome = validate("[" + manifestWith(validBuild()) + "]");
    EXPECT_FALSE(outcome.valid);
    EXPECT_EQ(outcome.error, QStringLiteral("Manifest root must be a JSON object"));
    EXPECT_EQ(outcome.events, QList<QString>{QStringLiteral("Manifest root is not an object")});
}

// Shows which members may fall back to the root. Name and version are missing from the build and
// taken from there, or the required-member check would fail.
TEST_F(ValidatorFixture, NameAndVersionComeFromTheRootButNotTheMinimumVersion)
{
    QJsonObject build = validBuild();
    build.remove("app_name");
    build.remove("version");
    build.remove("force_update_version");
    // "never" is not a version and would be refused if the validator read it. Since the manifest
    // passes, the validator looks for the minimum version in the build alone.
    const QByteArray manifest =
        manifestWith(build, QJsonObject{{"app_name", "Kelvane"}, {"version", "2.1.0"}, {"force_update_version", "never"}});

    const Outcome outcome = validate(manifest);
    EXPECT_TRUE(outcome.valid) << outcome.error.toStdString();
    EXPECT_EQ(outcome.events, QList<QString>{QString::fromLatin1(ValidationPassed)});

    // The parser does take the root's minimum version; the update decision meets it later.
    EXPECT_EQ(ManifestParser().parse(manifest).forceUpdateVersion, QStringLiteral("never"));
}

// A version taken from the root must pass the same format check as one in the build, so "latest"
// is refused.
TEST_F(ValidatorFixture, RootVersionIsValidatedWhenTheBuildLacksOne)
{
    QJsonObject build = validBuild();
    build.remove("version");
    const Outcome outcome = validate(manifestWith(build, QJsonObject{{"version", "latest"}}));
    EXPECT_EQ(outcome.error, QStringLiteral("Invalid semantic version in manifest"));
}

TEST_F(ValidatorFixture, NullVersionInTheBuildIsNotReplacedByTheRootOne)
{
    QJsonObject build = validBuild();
    // The key stays in the build with a null value. Presence decides the fallback, not usability,
    // so the valid "2.1.0" at the root is not consulted.
    build.insert("version", QJsonValue::Null);
    const Outcome outcome = validate(manifestWith(build, QJsonObject{{"version", "2.1.0"}}));
    EXPECT_EQ(outcome.error, QStringLiteral("Invalid semantic version in manifest"));
}

// Uses the "builds" array form instead of "platforms". The text entry is passed over and the
// object after it is selected by its "platform" member.
TEST_F(ValidatorFixture, ErrorNamesTheSelectedPlatformKey)
{
    QJsonObject entry = validBuild();
    entry.remove("zip_size");
    entry.insert("platform", "Win32");
    const QByteArray manifest = QJsonDocument(QJsonObject{{"builds", QJsonArray{"not a build", entry}}}).toJson();

    const Outcome outcome = validate(manifest);
    // The manifest says "Win32" but the messages say "win32": the key is put in lower case before
    // it is reported.
    EXPECT_EQ(outcome.error, QStringLiteral("Missing required field for platform 'win32': zip_size"));
    EXPECT_EQ(outcome.events, QList<QString>{QStringLiteral("Manifest missing field: zip_size (platform=win32)")});
}

// A package address, the manifest address it is compared with, and the expected verdict.
struct UrlCase {
    const char *name;
    const char *packageUrl;
    const char *manifestUrl;
    const char *error; // nullptr: trusted
    // In this table it is true only for accepted http addresses; a refused one, such as http under
    // an https manifest, expects no event.
    bool httpEvent;
};

std::ostream &operator<<(std::ostream &out, const UrlCase &row)
{
    return out << row.name;
}

class PackageAddress : public ValidatorFixture, public ::testing::WithParamInterface<UrlCase> {};

// Calls the address check directly, so the rows see its own error and events without the rest of
// the validation.
TEST_P(PackageAddress, MustMatchTheManifestAddress)
{
    const UrlCase &row = GetParam();
    QList<QString> events;
    QObject::connect(&manager, &Security::SecurityManager::securityEvent,
                     [&events](const QString &event) { events << event; });
    QString error = QStringLiteral("untouched");

    const bool trusted = manager.isTrustedUpdateUrl(QUrl(QString::fromUtf8(row.packageUrl), QUrl::TolerantMode),
                                                    QUrl(QString::fromUtf8(row.manifestUrl), QUrl::TolerantMode), error);

    EXPECT_EQ(trusted, row.error == nullptr);
    EXPECT_EQ(error, row.error ? QString::fromUtf8(row.error) : QStringLiteral("untouched"));
    // A refusal emits nothing here. The "Invalid manifest URL: " event seen in the manifest rows
    // is added by validateManifest().
    EXPECT_EQ(events, row.httpEvent ? QList<QString>{QString::fromLatin1(HttpEvent)} : QList<QString>{});
}

// One text covers a user name, a password and a fragment, so the rows alone tell which of them was
// tested.
const char *const CredentialsError = "Update URL must not contain embedded credentials or fragments";

// Ports are compared by effective value: no port under https equals 443 and under http equals 80,
// so ":443" passes while ":8443" needs the same port in the manifest. Some rows fix precedence:
// http under https differs in default port too but reports the scheme, and a file address reports
// "Invalid update URL" because the missing host is noticed before the scheme. A bare "#" counts as
// a fragment. An unparsable manifest address switches off the comparison of host, scheme and port,
// while checks on the package address alone still apply.
INSTANTIATE_TEST_SUITE_P(
    Rules, PackageAddress,
    ::testing::Values(
        UrlCase{"SameHostInOtherCase", "https://UPDATES.Example.com/k.zip", ManifestUrl, nullptr, false},
        UrlCase{"OtherHost", "https://updates.example.org/k.zip", ManifestUrl,
                "Update URL host does not match manifest host", false},
        UrlCase{"SubdomainIsOtherHost", "https://cdn.updates.example.com/k.zip", ManifestUrl,
                "Update URL host does not match manifest host", false},
        UrlCase{"HttpUnderHttpsManifest", "http://updates.example.com/k.zip", ManifestUrl,
                "Update URL scheme does not match manifest scheme", false},
        UrlCase{"HttpUnderHttpManifest", "http://updates.example.com/k.zip", "http://updates.example.com/m.json",
                nullptr, true},
        UrlCase{"SchemeInCapitals", "HTTPS://updates.example.com/k.zip", ManifestUrl, nullptr, false},
        UrlCase{"OtherExplicitPort", "https://updates.example.com:8443/k.zip", ManifestUrl,
                "Update URL port does not match manifest port", false},
        UrlCase{"Explicit443IsTheHttpsDefault", "https://updates.example.com:443/k.zip", ManifestUrl, nullptr, false},
        UrlCase{"Explicit80IsTheHttpDefault", "http://updates.example.com:80/k.zip", "http://updates.example.com/m",
                nullptr, true},
        UrlCase{"SameExplicitPort", "https://updates.example.com:8443/k.zip", "https://updates.example.com:8443/m",
                nullptr, false},
        UrlCase{"DefaultPortAgainstExplicitManifestPort", "https://updates.example.com/k.zip",
                "https://updates.example.com:8443/m", "Update URL port does not match manifest port", false},
        UrlCase{"UserName", "https://kelvane@updates.example.com/k.zip", ManifestUrl, CredentialsError, false},
        UrlCase{"PasswordOnly", "https://:secret@updates.example.com/k.zip", ManifestUrl, CredentialsError, false},
        UrlCase{"Fragment", "https://updates.example.com/k.zip#part", ManifestUrl, CredentialsError, false},
        UrlCase{"EmptyFragment", "https://updates.example.com/k.zip#", ManifestUrl, CredentialsError, false},
        UrlCase{"FtpScheme", "ftp://updates.example.com/k.zip", ManifestUrl,
                "Only HTTP/HTTPS update URLs are allowed", false},
        UrlCase{"FileSchemeHasNoHost", "file:///etc/passwd", ManifestUrl, "Invalid update URL", false},
        UrlCase{"NoScheme", "updates.example.com/k.zip", ManifestUrl, "Invalid update URL", false},
        UrlCase{"NoHost", "https:///k.zip", ManifestUrl, "Invalid update URL", false},
        UrlCase{"Unparsable", "https://[::1/k.zip", ManifestUrl, "Invalid update URL", false},
        UrlCase{"Empty", "", ManifestUrl, "Invalid update URL", false},
        UrlCase{"InvalidManifestAddressSkipsComparison", "http://anywhere.example.net:81/k.zip", "https://[::1/m",
                nullptr, true},
        UrlCase{"InvalidManifestAddressKeepsOwnChecks", "https://u@anywhere.example.net/k.zip", "https://[::1/m",
                CredentialsError, false}),
    [](const ::testing::TestParamInfo<UrlCase> &info) { return std::string(info.param.name); });

struct HashCase {
    const char *name;
    const char *text;
    bool valid;
};

// Needs neither fixture nor manager, since the function under test is static.
class Sha256Form : public ::testing::TestWithParam<HashCase> {};

TEST_P(Sha256Form, IsExactlySixtyFourHexDigits)
{
    EXPECT_EQ(Security::SecurityManager::isValidSha256(QString::fromLatin1(GetParam().text)), GetParam().valid);
}

// The rows surround the limit with 63, 64 and 65 digits and accept either letter case. A leading
// blank fails here although HashesTrimmedAndUpperCasePass accepts one in a manifest:
// validateManifest() trims the text first, and other callers have to do so themselves.
INSTANTIATE_TEST_SUITE_P(
    Digests, Sha256Form,
    ::testing::Values(
        HashCase{"LowerCase", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", true},
        HashCase{"MixedCase", "0123456789ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef", true},
        HashCase{"SixtyThree", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcde", false},
        HashCase{"SixtyFive", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0", false},
        HashCase{"NonHexLetter", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdeg", false},
        HashCase{"BlanksAreNotTrimmed", " 0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", false},
        HashCase{"OneFinalLineFeedPasses", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\n", true},
        HashCase{"CarriageReturnFails", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\r", false},
        HashCase{"Empty", "", false}),
    [](const ::testing::TestParamInfo<HashCase> &info) { return std::string(info.param.name); });

} // namespace
