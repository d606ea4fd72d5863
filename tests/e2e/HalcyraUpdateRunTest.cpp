/*
 * Runs Halcyra once per table row against a local HTTP server and a temporary world, then compares
 * the log, toasts, folders and registry state with what the row predicts. A row chooses how the
 * served package is spoiled and who holds the notifier pipe; the fixture turns that into a
 * manifest, an archive, an installed 1.0.0 and, where asked, a running Minstrove. All of this must
 * stand before Halcyra starts. The expected log lines are templates, because paths and stamps
 * differ between runs, and they also decide whether the installation is checked as replaced or as
 * untouched.
 */
#include "HalcyraWorld.h"

#include "support/QtPrinting.h"
#include "support/TestFiles.h"
#include "support/TestUpdateServer.h"
#include "support/ZipArchiveBuilder.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <vector>

namespace {

const QByteArray ManifestPath = "/manifest.json";
const QByteArray PackagePath = "/packages/kelvane-2.1.0.zip";
const QByteArray OldExe = "Kelvane 1.0.0\n";
const QByteArray NewExe = "Kelvane 2.1.0\n";
const QByteArray NewReadme = "Kelvane 2.1.0 resources\n";
constexpr auto Machine = HalcyraWorld::Root::LocalMachine;

// Everything up to the decision; the update run's lines follow.
const QStringList DecisionLines{QStringLiteral("force update check started"), QStringLiteral("manifest downloaded"),
                                QStringLiteral("installed version: 1.0.0"), QStringLiteral("force update version: 2.0"),
                                QStringLiteral("update required")};

enum class Package {
    Intact,
    IntactAfterTwoCuts,        // cut off twice first, then resumed: the run spans over two seconds
    CorruptedInTransit,        // a byte differs from what the manifest's size and hash describe
    Missing,                   // 404
    LacksMainExe,
    MainExeAltered,            // the staged main exe is not the one main_exe_sha256 names
};
// Off turns notify_user off in the manifest, while the other three leave it on and differ in what
// sits at the pipe: nothing, a started Minstrove, or a process that holds the pipe and never
// accepts.
enum class Notifier { Off, NotRunning, Running, Squatted };

struct UpdateRunCase
{
    // Also becomes the suffix of the gtest test name, so it must be unique in the suite and hold
    // only letters and digits.
    const char *name;
    Package package;
    Notifier notifier;
    // Sets restart_required in the manifest. It adds a notice only after a success: the failing
    // rows that set it expect no restart toast.
    bool restartRequired;
    bool damagedHive; // the LastSuccessfulUpdate value cannot be written
    // After "update required". Tokens: {url} {cache} {staging} {backup} {unavailable} {cut} {404}.
    std::vector<const char *> lines;
    // Titles and texts of the toasts shown, in order (Notifier::Running only).
    std::vector<std::pair<const char *, const char *>> toasts;
};

void PrintTo(const UpdateRunCase &row, std::ostream *out)
{
    *out << row.name;
}

// Seventeen digits that change from run to run, so folder names are checked by the stamp's form
// and not its value.
const QString Stamp = QStringLiteral("\\d{17}");

// One line's pattern: the template's text taken literally, its tokens replaced.
QRegularExpression linePattern(const QString &line, const QMap<QString, QString> &literals)
{
    static const QRegularExpression Token(QStringLiteral("\\{(\\w+)\\}"));
    QString pattern;
    qsizetype done = 0;
    // Copies the text between tokens escaped and puts a pattern in place of each token. For "hash
    // verified: {cache}" the token starts at 15, so the 15 characters before it are escaped, then
    // the cache path, and done moves to 22. A name with neither a branch nor an entry in literals
    // falls back to its own text, braces included.
    for (auto it = Token.globalMatch(line); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        pattern += QRegularExpression::escape(line.mid(done, match.capturedStart() - done));
        const QString name = match.captured(1);
        if (name == QLatin1String("staging"))
            pattern += QRegularExpression::escape(literals.value(QStringLiteral("stagingRoot"))) + QStringLiteral("/Kelvane-2\\.1\\.0-")
                + Stamp;
        else if (name == QLatin1String("cut")) // Qt tells a cut-off reply either way
            pattern += QStringLiteral("(Connection closed|expected \\d+ bytes but only \\d+ bytes are cached)");
        else if (name == QLatin1String("backup"))
            pattern += QRegularExpression::escape(literals.value(QStringLiteral("install"))) + QStringLiteral("\\.backup\\.") + Stamp;
        else
            pattern += QRegularExpression::escape(literals.value(name, match.captured()));
        done = match.capturedEnd();
    }
    pattern += QRegularExpression::escape(line.mid(done));
    // Anchored, so a logged line with extra text before or after the expected one does not match.
    return QRegularExpression(QRegularExpression::anchoredPattern(pattern));
}

class HalcyraUpdateRun : public ::testing::TestWithParam<UpdateRunCase>
{
protected:
    // The body runs before the members are destroyed, so Minstrove is ended before the world whose
    // folders and environment it uses goes away. kill() returns at once; the wait lets it take
    // effect.
    ~HalcyraUpdateRun() override
    {
        if (minstrove) {
            minstrove->kill();
            minstrove->waitForFinished();
        }
    }

    QString installPath() const { return world.folder(QStringLiteral("Apps/Kelvane")); }
    QString updaterHome() const { return world.folder(QStringLiteral("Updater")); }
    QString cacheFolder() const { return world.programData() + QStringLiteral("/Orvessa/Kelvane/Cache"); }
    QString stagingRoot() const { return world.programData() + QStringLiteral("/Orvessa/Kelvane/Staging"); }
    QString packageUrl() const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(KELVANE_TEST_MANIFEST_PORT).arg(QString::fromLatin1(PackagePath));
    }

    // Builds the archive and the manifest that describes it, then sets up the package route.
    // Whether a row fails at the download, at the zip hash or at the staged executable depends on
    // where the manifest, the archive and the bytes served part from each other.
    void serve(const UpdateRunCase &row)
    {
        ZipArchiveBuilder archive;
        if (row.package != Package::LacksMainExe)
            archive.addFile("Kelvane.exe", NewExe);
        archive.addFile("resources/readme.txt", NewReadme);
        const QByteArray package = archive.bytes();

        // The installed 1.0.0 is below force_update_version 2.0, which makes the update required,
        // while version 2.1.0 is what gets installed and recorded. The zip values describe the
        // intact archive even when corrupted bytes are served. For MainExeAltered the archive
        // holds NewExe but main_exe_sha256 is that of OldExe, so the zip passes its check and the
        // staged executable does not.
        QJsonObject build{{"app_name", "Kelvane"},
                          {"version", "2.1.0"},
                          {"force_update_version", "2.0"},
                          {"zip_url", packageUrl()},
                          {"zip_sha256", sha256Hex(package)},
                          {"zip_size", package.size()},
                          {"main_exe", "Kelvane.exe"},
                          {"installer_sha256", sha256Hex(package)},
                          {"main_exe_sha256", sha256Hex(row.package == Package::MainExeAltered ? OldExe : NewExe)},
                          {"update_policy", QJsonObject{{"notify_user", row.notifier != Notifier::Off},
                                                        {"restart_required", row.restartRequired}}}};
        server.setRoute(ManifestPath,
                        Response::ok(QJsonDocument(QJsonObject{{"platforms", QJsonObject{{"windows", build}}}})
                                         .toJson(QJsonDocument::Compact)));
        switch (row.package) {
        case Package::Missing:
            break; // the server answers 404
        case Package::CorruptedInTransit: {
            QByteArray corrupted = package;
            // Flips one bit in the middle byte, so the size still agrees with zip_size and only
            // the hash can tell the difference.
            corrupted[corrupted.size() / 2] = char(corrupted.at(corrupted.size() / 2) ^ 0x20);
            server.setRoute(PackagePath, Response::content(corrupted));
            break;
        }
        case Package::IntactAfterTwoCuts:
            // The two queued replies are used up before the lasting route answers. Each gives ten
            // more bytes, so the retries resume from byte 10 and then from byte 20, and the third
            // request gets the rest.
            server.enqueue(PackagePath, Response::content(package).cutAfter(10));
            server.enqueue(PackagePath, Response::content(package).cutAfter(10));
            server.setRoute(PackagePath, Response::content(package));
            break;
        default:
            server.setRoute(PackagePath, Response::content(package));
        }
    }

    void installOldVersion()
    {
        ASSERT_TRUE(writeFile(installPath() + QStringLiteral("/Kelvane.exe"), OldExe));
        // Absent from the new package, so it tells a replaced folder from one merely written over:
        // after a success it must be gone from the installation and present in the backup.
        ASSERT_TRUE(writeFile(installPath() + QStringLiteral("/old-only.txt"), "1.0.0 only"));
        ASSERT_TRUE(world.putState(Machine, QStringLiteral("InstallPath"), installPath()));
        ASSERT_TRUE(world.putState(Machine, QStringLiteral("InstalledVersion"), QStringLiteral("1.0.0")));
        ASSERT_TRUE(world.putState(Machine, QStringLiteral("UpdaterHome"), updaterHome()));
    }

#ifndef _WIN32
    // A folder where the value's file belongs reads as a missing value and fails every write of
    // it, as a damaged hive would, whoever runs the program.
    void damageLastSuccessfulUpdate()
    {
        // The file that holds the value is found by difference: the hive is listed, the value
        // written, and what is new in the second listing must be exactly one file. This needs no
        // knowledge of how the registry names its files, but the value must not exist beforehand.
        const QStringList before = hiveFiles();
        ASSERT_TRUE(world.putState(Machine, QStringLiteral("LastSuccessfulUpdate"), QStringLiteral("2020-01-01T00:00:00Z")));
        QStringList added = hiveFiles();
        for (const QString &name : before)
            added.removeAll(name);
        ASSERT_EQ(added.size(), 1) << added.join(QLatin1Char(' ')).toStdString();
        const QString valueFile = added.constFirst();
        ASSERT_TRUE(QFile::remove(valueFile));
        ASSERT_TRUE(QDir().mkdir(valueFile));
        ASSERT_FALSE(world.stateValue(Machine, QStringLiteral("LastSuccessfulUpdate")).has_value());
    }

    QStringList hiveFiles() const
    {
        QStringList files;
        for (QDirIterator it(world.registryPath(), QDir::Files, QDirIterator::Subdirectories); it.hasNext();)
            files.append(it.next());
        return files;
    }
#endif

    // Halcyra and Minstrove side by side in the state's UpdaterHome, where each expects the other.
    QString startMinstrove()
    {
        const QString halcyra = HalcyraWorld::installProgram(QStringLiteral(HALCYRA_PATH), updaterHome());
        const QString minstroveCopy = HalcyraWorld::installProgram(QStringLiteral(MINSTROVE_PATH), updaterHome());
        EXPECT_FALSE(halcyra.isEmpty());
        EXPECT_FALSE(minstroveCopy.isEmpty());
        minstrove = std::make_unique<QProcess>();
        minstrove->setProcessEnvironment(world.environment());
        minstrove->start(minstroveCopy, {});
        // The notifier has to be listening before Halcyra starts, or the first notice would be
        // logged as unavailable and the line comparison would fail.
        EXPECT_TRUE(world.waitForLogLine(
            QStringLiteral("notifier started on pipe \\\\.\\pipe\\Kelvane.Minstrove.%1").arg(HalcyraWorld::session()), 1, 15000))
            << world.log().texts().join(QLatin1Char('\n')).toStdString();
        return halcyra;
    }

    TestApplication application;
    HalcyraWorld world;
    TestUpdateServer server;
    std::unique_ptr<QProcess> minstrove;
};

// One one-shot run of Halcyra: Kelvane 1.0.0 installed, the manifest demands 2.0 and offers 2.1.0.
TEST_P(HalcyraUpdateRun, UpdatesAndTellsTheUser)
{
    const UpdateRunCase &row = GetParam();
#ifdef _WIN32
    if (row.damagedHive)
        GTEST_SKIP() << "wine lets every process write every registry value: one that cannot be written cannot be staged";
#endif
    ASSERT_TRUE(world.isValid());
    ASSERT_TRUE(server.startHttpOnly(KELVANE_TEST_MANIFEST_PORT)) << server.errorText().toStdString();
    serve(row);
    installOldVersion();
#ifndef _WIN32
    if (row.damagedHive)
        damageLastSuccessfulUpdate();
#endif
    // Only a run with Minstrove uses the copy in UpdaterHome, which the two need to find each
    // other; the other rows run the built program in place.
    const QString halcyraCopy = row.notifier == Notifier::Running ? startMinstrove() : QStringLiteral(HALCYRA_PATH);
    if (row.notifier == Notifier::Squatted) {
#ifdef _WIN32
        GTEST_SKIP() << "the squatter plays another account, and wine runs every process under one token";
#else
        ASSERT_TRUE(world.squatNotifierPipe());
#endif
    }

    // The window is widened by a second at each end because stored times may lack fractions: a
    // check at 12:00:00.7 written as 12:00:00 would otherwise seem to lie before the start.
    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
    auto halcyra = world.start({}, halcyraCopy);
    // The check time as first written, before any write-back could have changed it.
    std::optional<QString> firstCheckTime;
    QDeadlineTimer deadline(60000);
    // Each pass reads the registry before it waits up to 5 ms, and reading stops at the first
    // value found, so firstCheckTime keeps the earliest value seen even if it is written again
    // later. The deadline ends the loop if Halcyra hangs, and the state check below then fails.
    do {
        if (!firstCheckTime)
            firstCheckTime = world.stateValue(Machine, QStringLiteral("LastUpdateCheck"));
    } while (!halcyra->waitForFinished(5) && !deadline.hasExpired());
    ASSERT_EQ(halcyra->state(), QProcess::NotRunning);
    const QDateTime after = QDateTime::currentDateTimeUtc().addSecs(1);
    EXPECT_EQ(halcyra->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(halcyra->exitCode(), 0);

    // The log: Halcyra's lines from its cycle's first on (Minstrove writes to the same log).
    QStringList logged = world.log().texts();
    logged = logged.mid(logged.indexOf(DecisionLines.constFirst()));
    const QMap<QString, QString> literals{
        {QStringLiteral("url"), packageUrl()},
        {QStringLiteral("cache"), cacheFolder() + QStringLiteral("/Kelvane-2.1.0.zip")},
        {QStringLiteral("stagingRoot"), stagingRoot()},
        {QStringLiteral("install"), installPath()},
        {QStringLiteral("unavailable"), QStringLiteral("notifier unavailable: Update notifier pipe is not available.")},
        {QStringLiteral("404"), QStringLiteral("Error transferring %1 - server replied: Not Found").arg(packageUrl())}};
    QStringList expected = DecisionLines;
    for (const char *line : row.lines)
        expected.append(QString::fromUtf8(line));
    const QString both = QStringLiteral("logged:\n  %1\nexpected:\n  %2")
                             .arg(logged.join(QStringLiteral("\n  ")), expected.join(QStringLiteral("\n  ")));
    // Fatal because the loop below indexes both lists in step, so it needs them to be of equal
    // length.
    ASSERT_EQ(logged.size(), expected.size()) << both.toStdString();
    for (int i = 0; i < expected.size(); ++i)
        EXPECT_TRUE(linePattern(expected.at(i), literals).match(logged.at(i)).hasMatch()) << "line " << i << "\n" << both.toStdString();

    // The notices, as Minstrove showed them.
    if (row.notifier == Notifier::Running) {
        QList<HalcyraWorld::ToastCall> toasts;
        for (const auto &[title, text] : row.toasts)
            toasts.append(HalcyraWorld::expectedToast(QString::fromUtf8(title), QString::fromUtf8(text)));
        // Toasts are recorded by another process, so they may appear after Halcyra has ended.
        // Waiting for at least the expected number lets the exact comparison below also report too
        // many.
        EXPECT_TRUE(waitUntil([&] { return world.toastCalls().size() >= toasts.size(); }, 15000));
        QThread::msleep(300); // a stray further toast would show up by now
        EXPECT_EQ(world.toastCalls(), toasts);
    }

    // The package never stays in the cache, whatever the outcome.
    EXPECT_TRUE(QDir(cacheFolder()).entryList(QDir::Files | QDir::Hidden).isEmpty())
        << QDir(cacheFolder()).entryList(QDir::Files | QDir::Hidden).join(QLatin1Char(' ')).toStdString();
    // QDir lists nothing for a folder that does not exist, so this also holds when the run failed
    // before staging began.
    EXPECT_TRUE(QDir(stagingRoot()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());

    const QStringList backups = QDir(world.folder(QStringLiteral("Apps"))).entryList({QStringLiteral("Kelvane.backup.*")}, QDir::Dirs);
    const std::optional<QString> installedVersion = world.stateValue(Machine, QStringLiteral("InstalledVersion"));
    const std::optional<QString> lastCheck = world.stateValue(Machine, QStringLiteral("LastUpdateCheck"));
    ASSERT_TRUE(lastCheck.has_value());
    // A quick run may end before the first look; the slow one is seen in time.
    if (firstCheckTime || row.package == Package::IntactAfterTwoCuts) {
        EXPECT_EQ(firstCheckTime, lastCheck) << "the write-back repeats the cycle's check time";
    }
    // Parsing alone does not prove UTC, since ISO text without a zone is read as local time; hence
    // the separate check for the trailing Z.
    const QDateTime checked = QDateTime::fromString(*lastCheck, Qt::ISODate);
    EXPECT_TRUE(checked.isValid() && checked >= before && checked <= after && lastCheck->endsWith(QLatin1Char('Z')))
        << lastCheck->toStdString();

    // The row's own lines say which half applies, so no separate flag can contradict them.
    // contains() compares whole strings, and a failed registry refresh still counts as installed
    // because its lines end with this one.
    const bool installed = expected.contains(QStringLiteral("update successful"));
    if (!installed) {
        EXPECT_EQ(readFile(installPath() + QStringLiteral("/Kelvane.exe")), OldExe);
        EXPECT_EQ(readFile(installPath() + QStringLiteral("/old-only.txt")), "1.0.0 only");
        EXPECT_TRUE(backups.isEmpty()) << backups.join(QLatin1Char(' ')).toStdString();
        EXPECT_EQ(installedVersion, QStringLiteral("1.0.0"));
        // MainExePath, LastSuccessfulUpdate and UpdaterInstalled are not part of the state set up
        // for the old version, so their absence shows that a failed run recorded no success.
        EXPECT_FALSE(world.stateValue(Machine, QStringLiteral("MainExePath")).has_value());
        EXPECT_FALSE(world.stateValue(Machine, QStringLiteral("LastSuccessfulUpdate")).has_value());
        EXPECT_FALSE(RegistryWorld::readDword(Machine, HalcyraWorld::stateKey(), QStringLiteral("UpdaterInstalled")).has_value());
        return;
    }

    EXPECT_EQ(readFile(installPath() + QStringLiteral("/Kelvane.exe")), NewExe);
    EXPECT_EQ(readFile(installPath() + QStringLiteral("/resources/readme.txt")), NewReadme);
    EXPECT_FALSE(QFile::exists(installPath() + QStringLiteral("/old-only.txt")));
    ASSERT_EQ(backups.size(), 1);
    const QString backup = world.folder(QStringLiteral("Apps/") + backups.constFirst());
    EXPECT_EQ(readFile(backup + QStringLiteral("/Kelvane.exe")), OldExe);
    EXPECT_EQ(readFile(backup + QStringLiteral("/old-only.txt")), "1.0.0 only");

    // The build's version, not its minimum; the write stops at the value it cannot write.
    EXPECT_EQ(installedVersion, QStringLiteral("2.1.0"));
    EXPECT_EQ(world.stateValue(Machine, QStringLiteral("MainExePath")), installPath() + QStringLiteral("/Kelvane.exe"));
    const std::optional<QString> lastSuccess = world.stateValue(Machine, QStringLiteral("LastSuccessfulUpdate"));
    const std::optional<quint32> updaterInstalled =
        RegistryWorld::readDword(Machine, HalcyraWorld::stateKey(), QStringLiteral("UpdaterInstalled"));
    // InstalledVersion and MainExePath come before LastSuccessfulUpdate in the write and
    // UpdaterInstalled after it, so with the damaged hive the first two are new and the last two
    // absent.
    if (row.damagedHive) {
        EXPECT_FALSE(lastSuccess.has_value());
        EXPECT_FALSE(updaterInstalled.has_value());
        return;
    }
    EXPECT_EQ(updaterInstalled, 1u);
    ASSERT_TRUE(lastSuccess.has_value());
    const QDateTime succeeded = QDateTime::fromString(*lastSuccess, Qt::ISODate);
    EXPECT_TRUE(succeeded.isValid() && succeeded >= checked && succeeded <= after && lastSuccess->endsWith(QLatin1Char('Z')))
        << lastSuccess->toStdString();
    // Equal times pass for a quick run, but not here: with at least 2.25 s between them the two
    // differ even when cut to whole seconds, for example 12:00:00 and 12:00:02.
    if (row.package == Package::IntactAfterTwoCuts) {
        EXPECT_LT(checked, succeeded) << "the retry pauses alone last 2.25 s";
    }
}

// The opening notice, shared by each row that runs with Minstrove; it is sent before the download,
// so failing runs show it too.
const char *const InfoToast[2] = {"Kelvane update", "A required platform update has started."};

// A row's count of {unavailable} lines equals the notices it tries to send: a success with restart
// has one before the download and two after, a failure one and one. With Minstrove running the
// same notices turn up as toasts and leave no such line in the log, and the rows with the notifier
// off expect neither. The last argument names each test after its row, so a filter can pick out a
// single outcome such as SuccessWithoutNotices.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, HalcyraUpdateRun,
    ::testing::Values(
        UpdateRunCase{"SuccessWithoutNotices", Package::IntactAfterTwoCuts, Notifier::Off, true, false,
                      {"download started: {url}", "download retry 1/5: {cut}", "download retry 2: resuming from byte 10",
                       "download retry 2/5: {cut}", "download retry 3: resuming from byte 20", "download finished: {cache}", "hash verified: {cache}", "staging package: {staging}",
                       "hash verified: staged main executable", "backup created: {backup}", "files replaced",
                       "update successful"},
                      {}},
        UpdateRunCase{"SuccessWhileMinstroveIsNotRunning", Package::Intact, Notifier::NotRunning, true, false,
                      {"{unavailable}", "download started: {url}", "download finished: {cache}", "hash verified: {cache}",
                       "staging package: {staging}", "hash verified: staged main executable", "backup created: {backup}",
                       "files replaced", "update successful", "{unavailable}", "{unavailable}"},
                      {}},
#ifndef _WIN32
        // Each notice costs its fixed wait of 3 s, no more, and the update goes on.
        UpdateRunCase{"SuccessAfterThreeFullNotifierWaitsWhileAnotherAccountSquatsThePipe", Package::Intact, Notifier::Squatted, true,
                      false,
                      {"{unavailable}", "download started: {url}", "download finished: {cache}", "hash verified: {cache}",
                       "staging package: {staging}", "hash verified: staged main executable", "backup created: {backup}",
                       "files replaced", "update successful", "{unavailable}", "{unavailable}"},
                      {}},
#endif
        UpdateRunCase{"SuccessShownByMinstroveWithRestart", Package::Intact, Notifier::Running, true, false,
                      {"download started: {url}", "download finished: {cache}", "hash verified: {cache}",
                       "staging package: {staging}", "hash verified: staged main executable", "backup created: {backup}",
                       "files replaced", "update successful"},
                      {{InfoToast[0], InfoToast[1]},
                       {"Kelvane updated", "The required update was installed successfully."},
                       {"Restart required", "Please restart Kelvane to finish applying the update."}}},
        UpdateRunCase{"RegistryRefreshFailsButTheUpdateStands", Package::Intact, Notifier::Running, false, true,
                      {"download started: {url}", "download finished: {cache}", "hash verified: {cache}",
                       "staging package: {staging}", "hash verified: staged main executable", "backup created: {backup}",
                       "files replaced", "update warning: registry refresh failed - Failed to write registry value: LastSuccessfulUpdate", "update successful"},
                      {{InfoToast[0], InfoToast[1]}, {"Kelvane updated", "The required update was installed successfully."}}},
        UpdateRunCase{"CorruptedPackageShownByMinstrove", Package::CorruptedInTransit, Notifier::Running, true, false,
                      {"download started: {url}", "download finished: {cache}", "hash verification failed: zip sha256 mismatch",
                       "update failed: Package SHA256 verification failed."},
                      {{InfoToast[0], InfoToast[1]},
                       {"Kelvane update failed", "The required update package could not be downloaded or verified."}}},
        UpdateRunCase{"MissingPackageWhileMinstroveIsNotRunning", Package::Missing, Notifier::NotRunning, true, false,
                      {"{unavailable}", "download started: {url}", "download failed: {404}",
                       "update failed: Failed to download package: {404}", "{unavailable}"},
                      {}},
        UpdateRunCase{"PackageWithoutMainExeShownByMinstrove", Package::LacksMainExe, Notifier::Running, true, false,
                      {"download started: {url}", "download finished: {cache}", "hash verified: {cache}",
                       "staging package: {staging}", "update failed: staged main executable missing",
                       "update failed: The extracted package does not contain Kelvane.exe."},
                      {{InfoToast[0], InfoToast[1]},
                       {"Kelvane update failed", "The extracted package does not contain Kelvane.exe."}}},
        UpdateRunCase{"AlteredMainExeWithoutNotices", Package::MainExeAltered, Notifier::Off, false, false,
                      {"download started: {url}", "download finished: {cache}", "hash verified: {cache}",
                       "staging package: {staging}", "hash verified failed: staged main executable",
                       "update failed: The staged executable failed SHA256 verification."},
                      {}}),
    [](const ::testing::TestParamInfo<UpdateRunCase> &info) { return std::string(info.param.name); });

} // namespace
