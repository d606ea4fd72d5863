/*
 * Runs the updater once per table row against a local HTTP server and compares its log with the
 * lines the row expects. A row says what the server serves for the manifest, what installation
 * state is stored and under which root, and how the run must end. The test body turns the row into
 * a route and state values first, then starts the process, since both must be in place when it
 * looks for them. Afterwards it checks the log, the recorded check time and the number of manifest
 * requests.
 */
#include "HalcyraWorld.h"
#include "ServiceProtocol.h"

#include "support/QtPrinting.h"
#include "support/TestUpdateServer.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <vector>

namespace {

const QString CycleStarted = QStringLiteral("force update check started");
const QByteArray ManifestPath = "/manifest.json";
// 64 hex digits, the length of a SHA-256. No test here sets a route for the package, so the value
// only has to have the right form.
const char *const Digest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Text that is not a JSON object gives an empty object and no error, so a typo in a row's JSON
// leaves the manifest unchanged instead of failing the row.
QJsonObject jsonObject(const char *text)
{
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

// A build the validator accepts from the test copy's plain-HTTP address; rows change members.
QByteArray manifest(const char *buildChanges, const char *removed, const char *rootMembers)
{
    const QString hash = QString::fromLatin1(Digest);
    QJsonObject build{{"app_name", "Kelvane"},
                      {"version", "2.1.0"},
                      {"force_update_version", "2.0"},
                      {"zip_url", QStringLiteral("http://127.0.0.1:%1/packages/kelvane-2.1.0.zip").arg(KELVANE_TEST_MANIFEST_PORT)},
                      {"zip_sha256", hash},
                      {"zip_size", 4096},
                      {"main_exe", "Kelvane.exe"},
                      {"installer_sha256", hash},
                      {"main_exe_sha256", hash}};
    // A change overwrites the member of the same name and leaves the rest: {"zip_size": 0} turns
    // 4096 into 0 and keeps the other eight members.
    const QJsonObject changes = jsonObject(buildChanges);
    for (auto it = changes.begin(); it != changes.end(); ++it)
        build.insert(it.key(), it.value());
    // An absent member is a different input from an empty one, which buildChanges can produce;
    // EmptyMinimum and MissingMinimum cover the two. Removal comes after the changes, so it wins
    // if a row names the same member in both.
    if (removed != nullptr)
        build.remove(QLatin1String(removed));
    // The row's members end up beside "platforms", not inside the build. "platforms" is inserted
    // last, so a row cannot replace it by accident.
    QJsonObject root = jsonObject(rootMembers);
    root.insert("platforms", QJsonObject{{"windows", build}});
    return QJsonDocument(root).toJson(QJsonDocument::Compact);
}

// OneByteTooLarge: the manifest padded with blanks to one byte above the validator's limit.
enum class Serve { Manifest, NotFound, EmptyBody, OneByteTooLarge, Endless };

// The rows fill this by position, so a field added or moved here means changing each row of the
// table. Everything before the last field is input.
struct DecisionCase
{
    const char *name;
    // If false, nothing is stored, installedVersion is ignored, and the run must end without a
    // single request.
    bool stateFound;
    // Both where the state is written and where LastUpdateCheck is expected; the other root must
    // stay without that value.
    HalcyraWorld::Root root;
    const char *installedVersion; // nullptr: no InstalledVersion value
    Serve serve;
    const char *buildChanges;
    const char *removed;
    const char *rootMembers;
    // The last entry also decides how the log is compared: "update required" limits the comparison
    // to the expected lines, while after other endings an additional logged line fails the row.
    std::vector<const char *> lines; // after "force update check started"
};

constexpr auto User = HalcyraWorld::Root::CurrentUser;
constexpr auto Machine = HalcyraWorld::Root::LocalMachine;

// GoogleTest builds a new fixture for each row, so stored state, log and counted requests do not
// carry over. Members are built in this order and destroyed in reverse, which keeps the
// application alive around the other two.
class HalcyraDecision : public ::testing::TestWithParam<DecisionCase>
{
protected:
    TestApplication application;
    HalcyraWorld world;
    TestUpdateServer server;
};

// The one-shot run of the test copy against the test server on its fixed port.
TEST_P(HalcyraDecision, LogsItsOutcomeAndRecordsTheCheck)
{
    const DecisionCase &row = GetParam();
    ASSERT_TRUE(world.isValid());
    ASSERT_TRUE(server.startHttpOnly(KELVANE_TEST_MANIFEST_PORT)) << server.errorText().toStdString();
    // The row's manifest fields matter only to Manifest and OneByteTooLarge; the other kinds serve
    // no manifest built from them.
    switch (row.serve) {
    case Serve::Manifest:
        server.setRoute(ManifestPath, Response::ok(manifest(row.buildChanges, row.removed, row.rootMembers)));
        break;
    case Serve::NotFound:
        server.setRoute(ManifestPath, Response::status(404, "missing"));
        break;
    case Serve::EmptyBody:
        server.setRoute(ManifestPath, Response::ok({}));
        break;
    case Serve::OneByteTooLarge: {
        QByteArray padded = manifest(row.buildChanges, row.removed, row.rootMembers);
        // The limit is 32768 bytes, so a manifest of 600 bytes gets 32169 blanks. JSON allows
        // blanks after the root object, so the size stays the only thing wrong with it.
        padded.append(32769 - padded.size(), ' ');
        server.setRoute(ManifestPath, Response::ok(padded));
        break;
    }
    case Serve::Endless:
        server.setRoute(ManifestPath, Response::endless());
        break;
    }
    if (row.stateFound) {
        // InstallPath alone makes an installation count as found: MissingInstalledVersionFallsBack
        // stores nothing else and still gets as far as the version comparison.
        ASSERT_TRUE(world.putState(row.root, QStringLiteral("InstallPath"), world.folder(QStringLiteral("Apps/Kelvane"))));
        if (row.installedVersion != nullptr) {
            ASSERT_TRUE(world.putState(row.root, QStringLiteral("InstalledVersion"), QString::fromUtf8(row.installedVersion)));
        }
    }

    // The second of slack on either side allows for a recorded time without fractions: a check at
    // 10:00:05.900 stored as 10:00:05 would otherwise lie before a start taken at 10:00:05.800.
    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
    auto halcyra = world.start({});
    ASSERT_TRUE(halcyra->waitForFinished(30000));
    const QDateTime after = QDateTime::currentDateTimeUtc().addSecs(1);
    // This holds for failed updates too: a one-shot run reports its outcome in the log, not in the
    // exit code.
    EXPECT_EQ(halcyra->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(halcyra->exitCode(), 0);

    QStringList expected{CycleStarted};
    for (const char *line : row.lines)
        expected.append(QString::fromUtf8(line));
    // For LowerVersionNeedsAnUpdate five lines are expected, the start line and the row's four, so
    // just the first five logged lines are compared.
    QStringList logged = world.log().texts();
    // A required update goes on with the update run, whose lines are not this table's.
    if (expected.constLast() == QLatin1String("update required"))
        logged = logged.mid(0, expected.size());
    EXPECT_EQ(logged, expected);

    const HalcyraWorld::Root otherRoot = row.root == User ? Machine : User;
    EXPECT_FALSE(world.stateValue(otherRoot, QStringLiteral("LastUpdateCheck")).has_value());
    const std::optional<QString> lastCheck = world.stateValue(row.root, QStringLiteral("LastUpdateCheck"));
    // Without a state there is no place to record the check, and the time checks below would have
    // nothing to read.
    if (!row.stateFound) {
        EXPECT_FALSE(lastCheck.has_value());
        EXPECT_TRUE(server.requests().isEmpty()) << "no network access without a state";
        return;
    }
    // The time is recorded whatever the outcome, so a row whose manifest download fails must have
    // it as well.
    ASSERT_TRUE(lastCheck.has_value());
    const QDateTime checked = QDateTime::fromString(*lastCheck, Qt::ISODate);
    EXPECT_TRUE(checked.isValid() && checked >= before && checked <= after) << lastCheck->toStdString();
    // Without the Z, Qt would read the text as local time, and the range check above could pass or
    // fail with the machine's time zone.
    EXPECT_TRUE(lastCheck->endsWith(QLatin1Char('Z'))) << lastCheck->toStdString();
    // One fetch per run: a failed download is not retried, and the update run after "update
    // required" does not fetch the manifest again.
    EXPECT_EQ(server.requests(ManifestPath).size(), 1);
}

// The version rows pin down a comparison by numeric parts. 1.9 is below 1.10 because 9 < 10,
// although text order says the opposite; 1.2 equals 1.2.0, as a missing part counts as 0; 2.0.1 is
// above 2.0. The lambda at the end makes each row's name part of the test name, so names must be
// unique and contain only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, HalcyraDecision,
    ::testing::Values(
        DecisionCase{"NoInstallationState", false, User, nullptr, Serve::Manifest, "{}", nullptr, "{}",
                     {"installation state not found"}},
        DecisionCase{"DownloadFailure", true, User, "1.0", Serve::NotFound, "{}", nullptr, "{}",
                     {"update failed: manifest download failed - Error transferring "
                      KELVANE_TEST_MANIFEST_URL " - server replied: Not Found"}},
        DecisionCase{"EmptyManifestEndsInTheDash", true, User, "1.0", Serve::EmptyBody, "{}", nullptr, "{}",
                     {"update failed: manifest download failed - "}},
        DecisionCase{"ValidationFailure", true, User, "1.0", Serve::Manifest, R"({"zip_size": 0})", nullptr, "{}",
                     {"manifest downloaded", "update failed: manifest validation failed - Invalid file size in manifest"}},
        // An endless manifest ends like one that is a byte too large.
        DecisionCase{"OneByteTooLargeManifest", true, User, "1.0", Serve::OneByteTooLarge, "{}", nullptr, "{}",
                     {"manifest downloaded", "update failed: manifest validation failed - Manifest too large"}},
        DecisionCase{"EndlessManifest", true, User, "1.0", Serve::Endless, "{}", nullptr, "{}",
                     {"manifest downloaded", "update failed: manifest validation failed - Manifest too large"}},
        DecisionCase{"IncompleteRecord", true, User, "1.0", Serve::Manifest, R"({"main_exe_sha256": ""})", nullptr, "{}",
                     {"manifest downloaded", "update failed: parsed manifest is incomplete"}},
        DecisionCase{"InvalidInstalledVersionFallsBack", true, User, "2.0-beta", Serve::Manifest, "{}", nullptr, "{}",
                     {"manifest downloaded", "installed version missing or invalid; falling back to 0.0.0",
                      "installed version: 0.0.0", "force update version: 2.0", "update required"}},
        DecisionCase{"MissingInstalledVersionFallsBack", true, User, nullptr, Serve::Manifest, "{}", nullptr, "{}",
                     {"manifest downloaded", "installed version missing or invalid; falling back to 0.0.0",
                      "installed version: 0.0.0", "force update version: 2.0", "update required"}},
        DecisionCase{"InstalledVersionIsTrimmed", true, User, " 2.0.1 ", Serve::Manifest, "{}", nullptr, "{}",
                     {"manifest downloaded", "installed version: 2.0.1", "force update version: 2.0",
                      "update not required"}},
        DecisionCase{"EmptyMinimum", true, User, "1.0", Serve::Manifest, R"({"force_update_version": ""})", nullptr,
                     "{}",
                     {"manifest downloaded", "installed version: 1.0", "force update version: ",
                      "update not required: force_update_version is empty"}},
        DecisionCase{"MissingMinimum", true, User, "1.0", Serve::Manifest, "{}", "force_update_version", "{}",
                     {"manifest downloaded", "installed version: 1.0", "force update version: ",
                      "update not required: force_update_version is empty"}},
        // The validator looks at the build only; the parser takes the root's minimum.
        DecisionCase{"MinimumThatCannotBeCompared", true, User, "1.0", Serve::Manifest, "{}", "force_update_version",
                     R"({"force_update_version": "2.0-beta"})",
                     {"manifest downloaded", "installed version: 1.0", "force update version: 2.0-beta",
                      "update failed: could not compare installed version with force_update_version"}},
        DecisionCase{"EqualVersionNeedsNoUpdate", true, User, "1.2", Serve::Manifest,
                     R"({"force_update_version": "1.2.0"})", nullptr, "{}",
                     {"manifest downloaded", "installed version: 1.2", "force update version: 1.2.0",
                      "update not required"}},
        DecisionCase{"LowerVersionNeedsAnUpdate", true, Machine, "1.9", Serve::Manifest,
                     R"({"force_update_version": "1.10"})", nullptr, "{}",
                     {"manifest downloaded", "installed version: 1.9", "force update version: 1.10",
                      "update required"}}),
    [](const ::testing::TestParamInfo<DecisionCase> &info) { return std::string(info.param.name); });

} // namespace
