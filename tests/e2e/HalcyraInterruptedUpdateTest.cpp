/*
 * Kills the updater at chosen moments of an update and checks that the next run leaves either the
 * complete old or the complete new installation, with a state that matches. The base fixture
 * installs the old files, stores the state and serves a package; the derived one starts a run,
 * stops it at an exact point and kills it. The point is found by holding the process inside a file
 * open and looking at the last log line, or by an extractor that stops itself. The test then
 * starts a second run and compares files, state, backups and leftovers. A last test lets an update
 * finish and starts the installed program.
 */
#include "HalcyraWorld.h"
#include "OpenGate.h"

#include "support/PeFileBuilder.h"
#include "support/QtPrinting.h"
#include "support/TestFiles.h"
#include "support/TestUpdateServer.h"
#include "support/ZipArchiveBuilder.h"

#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <signal.h>

#include <memory>
#include <optional>

namespace {

const QByteArray ManifestPath = "/manifest.json";
const QByteArray PackagePath = "/packages/kelvane-2.1.0.zip";
constexpr auto Machine = HalcyraWorld::Root::LocalMachine;
// With Kelvane.exe this makes 41 files in the package. The counts 20 and 21 in killAt assume a
// total well above them.
constexpr int ResourceCount = 40;

// The executables carry their version resource, so that a reader of the state sees which one is
// installed and writes it back, as on Windows.
QByteArray executable(quint16 major, quint16 minor)
{
    return PeFileBuilder::build({major, minor, 0, 0}).bytes;
}

// Relative path → content.
using Tree = QMap<QString, QByteArray>;

Tree newInstallation()
{
    // Each file has its own content, so a file copied under the wrong name shows up in a
    // comparison. Numbers are padded to two digits: file-01 to file-40.
    Tree tree{{QStringLiteral("Kelvane.exe"), executable(2, 1)}};
    for (int i = 1; i <= ResourceCount; ++i)
        tree.insert(QStringLiteral("resources/file-%1.txt").arg(i, 2, 10, QLatin1Char('0')), "resource " + QByteArray::number(i) + " of 2.1.0\n");
    return tree;
}

// Chosen so that a mixture of both versions cannot pass for either: two files exist in both with
// different content, and old-only.txt must be gone after an update and back after a rollback.
Tree oldInstallation()
{
    return {{QStringLiteral("Kelvane.exe"), executable(1, 0)},
            {QStringLiteral("old-only.txt"), "1.0.0 only"},
            {QStringLiteral("resources/file-01.txt"), "resource 1 of 1.0.0\n"}};
}

// Hidden files count, so a forgotten temporary file makes two trees differ. Folders are not
// entries themselves, so an empty one goes unnoticed, and a folder that does not exist gives an
// empty tree.
Tree treeOf(const QString &folder)
{
    Tree tree;
    for (QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories); it.hasNext();) {
        const QString file = it.next();
        tree.insert(QDir(folder).relativeFilePath(file), readFile(file));
    }
    return tree;
}

// The map keeps its keys sorted, so two lists compare directly. The test compares names before
// contents to get a short message when a file is missing or left over.
QStringList namesOf(const Tree &tree)
{
    return tree.keys();
}

// A process that has exited but has not been reaped still has its entry in /proc, with state Z; it
// can no longer write anything, so it counts as not running. No entry at all means the same.
bool isRunning(long processId)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(processId));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    // The state letter follows the command name, which is in parentheses and may contain some
    // itself, hence the search from the end. In "812 (a) b) S 1" the last one is at index 9, so
    // the state is at 11: S. The first one, at 6, would give the b at 8.
    const qsizetype end = line.lastIndexOf(')');
    return end > 0 && line.size() > end + 2 && line.at(end + 2) != 'Z';
}

// T is the state after SIGSTOP. If the entry cannot be read the line is empty, the search gives -1
// and the answer is false.
bool isStopped(long processId)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(processId));
    const QByteArray line = stat.open(QIODevice::ReadOnly) ? stat.readAll() : QByteArray();
    const qsizetype end = line.lastIndexOf(')');
    return end > 0 && line.size() > end + 2 && line.at(end + 2) == 'T';
}

// The text of the last line of the update log, read through the gate's descriptor.
QString lastLogText(int file)
{
    QByteArray bytes;
    char buffer[4096];
    // pread takes its own offset and leaves the descriptor's position alone, so each call sees the
    // whole log from byte 0. End of file and a read error both end the loop with what was read so
    // far.
    for (off_t offset = 0;;) {
        const ssize_t length = ::pread(file, buffer, sizeof(buffer), offset);
        if (length <= 0)
            break;
        bytes.append(buffer, length);
        offset += length;
    }
    // The log ends its lines with CR LF; skipping empty parts drops the one after the last line
    // end, which would otherwise be taken as the last line.
    const QStringList lines = QString::fromUtf8(bytes).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    if (lines.isEmpty())
        return {};
    const QString last = lines.constLast();
    // Cuts off what stands before the first separator: in "10:00 | files replaced" it is at 5, so
    // the text starts at 8. A separator inside the text itself stays.
    return last.mid(last.indexOf(QStringLiteral(" | ")) + 3);
}

// In the order in which a run reaches them. At the first the installation is still untouched, at
// the second its folder has been moved away, at the third it is partly filled, and at the last the
// files are new while the state is still old.
enum class Moment {
    DuringExtraction,
    AfterTheBackupMove,
    InTheMiddleOfTheCopy,
    AfterTheCopyBeforeTheStateWrite,
};
// A successful update would cover up what the recovery did. With no manifest to be had, the next
// run can only recover, so the files it leaves are the work of the recovery alone.
enum class NextRun { Updates, FindsNoManifest };
enum class Outcome { Old, New };

struct InterruptionCase
{
    const char *name;
    Moment moment;
    NextRun nextRun;
    Outcome outcome;
    // nullptr means that the next run may log no line containing "interrupted update".
    const char *recoveryLine; // the next run's line about the interrupted update; {install} for the folder
};

// GoogleTest finds this through the argument's namespace and then prints a row by its name instead
// of as raw bytes.
void PrintTo(const InterruptionCase &row, std::ostream *out)
{
    *out << row.name;
}

// Kelvane 1.0.0 installed; the manifest demands 2.0 and offers 2.1.0.
class HalcyraUpdateWorld : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(world.isValid());
        ASSERT_TRUE(server.start(KELVANE_TEST_MANIFEST_PORT)) << server.errorText().toStdString();
        servePackage();
        for (auto it = m_old.cbegin(); it != m_old.cend(); ++it)
            ASSERT_TRUE(writeFile(installPath() + QLatin1Char('/') + it.key(), it.value()));
        // InstalledVersion 1.0.0 is below the demanded 2.0, so each run that gets the manifest has
        // to update.
        ASSERT_TRUE(world.putState(Machine, QStringLiteral("InstallPath"), installPath()));
        ASSERT_TRUE(world.putState(Machine, QStringLiteral("InstalledVersion"), QStringLiteral("1.0.0")));
        ASSERT_TRUE(world.putState(Machine, QStringLiteral("UpdaterHome"), world.folder(QStringLiteral("Updater"))));
        // The log is there from the start, so that the gate can watch it.
        ASSERT_TRUE(writeFile(world.log().path(), QByteArray()));
    }

    QString installPath() const { return world.folder(QStringLiteral("Apps/Kelvane")); }
    // A run works in a folder of its own below this one. killAt expects exactly one there during
    // the update, and the test expects none after the next run.
    QString stagingRoot() const { return world.programData() + QStringLiteral("/Orvessa/Kelvane/Staging"); }
    // The program the updater extracts with, normally a link to /usr/bin/python3. Replacing it
    // lets a test interfere with the extraction.
    QString interpreter() const { return world.folder(QStringLiteral("System/bin/python3")); }

    // Every file of the new installation; those named in `executables` marked rwxr-xr-x.
    void servePackage(const QStringList &executables = {})
    {
        // Package, size and digests all come from m_new as it is now, so they agree with each
        // other. A test that changes m_new has to call this again, or the old package stays on
        // offer.
        ZipArchiveBuilder archive;
        for (auto it = m_new.cbegin(); it != m_new.cend(); ++it)
            archive.addFile(it.key().toUtf8(), it.value(), executables.contains(it.key()) ? 0755 : 0644);
        const QByteArray package = archive.bytes();
        const QString url = QStringLiteral("http://127.0.0.1:%1%2").arg(KELVANE_TEST_MANIFEST_PORT).arg(QString::fromLatin1(PackagePath));
        const QJsonObject build{{"app_name", "Kelvane"},
                                {"version", "2.1.0"},
                                {"force_update_version", "2.0"},
                                {"zip_url", url},
                                {"zip_sha256", sha256Hex(package)},
                                {"zip_size", package.size()},
                                {"main_exe", "Kelvane.exe"},
                                {"installer_sha256", sha256Hex(package)},
                                {"main_exe_sha256", sha256Hex(m_new.value(QStringLiteral("Kelvane.exe")))},
                                {"update_policy", QJsonObject{{"notify_user", false}}}};
        server.setRoute(ManifestPath, Response::ok(QJsonDocument(QJsonObject{{"platforms", QJsonObject{{"windows", build}}}})
                                                       .toJson(QJsonDocument::Compact)));
        server.setRoute(PackagePath, Response::content(package));
    }

    TestApplication application;
    HalcyraWorld world;
    TestUpdateServer server;
    // Not const, unlike the old tree, because a test may exchange a file before it serves the
    // package again.
    Tree m_new = newInstallation();
    const Tree m_old = oldInstallation();
};

class HalcyraInterruptedUpdate : public HalcyraUpdateWorld, public ::testing::WithParamInterface<InterruptionCase>
{
protected:
    // Runs after a failed assertion too, when the extractor may still be stopped and would
    // otherwise stay behind for good. SIGKILL works on a stopped process. The id must be positive,
    // since kill with 0 would signal the test's own process group.
    ~HalcyraInterruptedUpdate() override
    {
        if (m_extractorId > 0 && isRunning(m_extractorId))
            ::kill(static_cast<pid_t>(m_extractorId), SIGKILL);
    }

    void SetUp() override
    {
        // GoogleTest does not run the test body after a skip in SetUp, so the base fixture can be
        // left without server and files.
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to hold Halcyra inside a file open (fanotify)";
        HalcyraUpdateWorld::SetUp();
    }

    // An extraction that has written part of the package and is stopped there.
    void stopTheExtractionPartWay()
    {
        // The link has to go first: writing through it would replace the system's own
        // /usr/bin/python3, and these tests run as root.
        QFile::remove(interpreter());
        // The order matters: the partial file is written before the process id, and the id before
        // the stop, so a reader who finds the id and a stopped process knows that the partial file
        // is there. The script takes its sixth argument as the target folder, so it depends on the
        // order of the extractor's arguments. exec keeps the process id, so the recorded one stays
        // right even if the process is continued.
        ASSERT_TRUE(writeFile(interpreter(), "#!/bin/sh\n"
                                             "printf 'part of the package' > \"$6/partial.bin\"\n"
                                             "echo $$ > \"$(dirname \"$0\")/extractor.pid\"\n"
                                             "kill -STOP $$\n"
                                             "exec /usr/bin/python3 \"$@\"\n"));
        // Without the execute bit the script could not be started, and the extraction would fail
        // instead of stopping part way.
        ASSERT_TRUE(QFile::setPermissions(interpreter(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }

    void restoreTheInterpreter()
    {
        // QFile::link does not overwrite, so the script must be removed before the link can take
        // its name again.
        QFile::remove(interpreter());
        ASSERT_TRUE(QFile::link(QStringLiteral("/usr/bin/python3"), interpreter()));
    }

    // Runs Halcyra until the moment and kills it there.
    void killAt(Moment moment)
    {
        auto gate = std::make_unique<OpenGate>();
        ASSERT_TRUE(gate->isValid());
        // The log is watched, and the extractor replaced, before the process starts, so that
        // neither can come too late.
        ASSERT_TRUE(gate->watch(world.log().path()));
        if (moment == Moment::DuringExtraction)
            stopTheExtractionPartWay();
        auto halcyra = world.start({});
        ASSERT_TRUE(halcyra->waitForStarted(10000));
        const long id = static_cast<long>(halcyra->processId());
        // The condition is true when the log, at the moment it is opened, still ends with the
        // given text. The process is then held before it can write its next line, which places it
        // between two known log lines. The text is captured by value because the returned function
        // outlives this call.
        auto lastLineIs = [](const QString &text) {
            return [text](const QString &, int file) { return lastLogText(file) == text; };
        };

        switch (moment) {
        case Moment::DuringExtraction: {
            const QString pidFile = world.folder(QStringLiteral("System/bin/extractor.pid"));
            // The file may not exist yet, may still be empty, or may be complete before the script
            // has stopped; only a positive id of a stopped process ends the wait.
            ASSERT_TRUE(waitUntil([&] { return readFile(pidFile).trimmed().toLong() > 0 && isStopped(readFile(pidFile).trimmed().toLong()); }, 30000));
            m_extractorId = readFile(pidFile).trimmed().toLong();
            break;
        }
        case Moment::AfterTheBackupMove:
            // The next line is "backup created: ...", written right after the move.
            gate->holdWhen(id, lastLineIs(QStringLiteral("hash verified: staged main executable")));
            ASSERT_TRUE(gate->waitUntilHeld(30000));
            EXPECT_FALSE(QFileInfo::exists(installPath()));
            break;
        case Moment::InTheMiddleOfTheCopy: {
            // Two holds are needed. The staging folder's name is not known in advance, so the run
            // is first held after the backup move, where the folder can be looked up. The watches
            // and the second condition are set before the release; set afterwards, they could miss
            // the first files of the copy.
            gate->holdWhen(id, lastLineIs(QStringLiteral("hash verified: staged main executable")));
            ASSERT_TRUE(gate->waitUntilHeld(30000));
            const QStringList staged = QDir(stagingRoot()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
            ASSERT_EQ(staged.size(), 1);
            const QString staging = stagingRoot() + QLatin1Char('/') + staged.constFirst();
            ASSERT_TRUE(gate->watch(staging, true));
            // The main executable lies in the staging folder itself and the other 40 files in
            // resources, so both folders must be watched for the count to be right.
            ASSERT_TRUE(gate->watch(staging + QStringLiteral("/resources"), true));
            // Held at the copy's 21st file: 20 of the 41 are in place.
            auto opened = std::make_shared<int>(0);
            // The path is tested first, so opening the log or another file does not count. Opens 1
            // to 20 give false and pass; the 21st gives true and is held. The counter is shared,
            // so copies of the function go on with the same count.
            gate->holdWhen(id, [staging, opened](const QString &path, int) {
                return path.startsWith(staging + QLatin1Char('/')) && ++*opened == 21;
            });
            gate->release();
            ASSERT_TRUE(gate->waitUntilHeld(30000));
            EXPECT_EQ(treeOf(installPath()).size(), 20);
            break;
        }
        case Moment::AfterTheCopyBeforeTheStateWrite:
            // The next line is "files replaced".
            gate->holdWhen(id, [](const QString &, int file) { return lastLogText(file).startsWith(QStringLiteral("backup created: ")); });
            ASSERT_TRUE(gate->waitUntilHeld(30000));
            // All files are new but the state still says 1.0.0. This is the mismatch that the next
            // run resolves by completing the update instead of rolling it back.
            EXPECT_EQ(treeOf(installPath()), m_new);
            EXPECT_EQ(world.stateValue(Machine, QStringLiteral("InstalledVersion")), QStringLiteral("1.0.0"));
            break;
        }

        // QProcess::kill sends SIGKILL, so the updater gets no chance to clean up, and the exit
        // counts as a crash. The gate is dropped only after the process has ended; earlier, the
        // held open could go through and the run move past the moment.
        halcyra->kill();
        ASSERT_TRUE(halcyra->waitForFinished(10000));
        EXPECT_EQ(halcyra->exitStatus(), QProcess::CrashExit);
        gate.reset();
        if (moment == Moment::DuringExtraction) {
            // Left alive, it would go on writing into the staging folder once it runs on.
            EXPECT_TRUE(waitUntil([&] { return !isRunning(m_extractorId); }, 5000)) << "the extractor outlives Halcyra";
            restoreTheInterpreter();
        }
    }

    // Stays 0 until an extractor has been seen stopped, which tells the destructor that there is
    // nothing to kill.
    long m_extractorId = 0;
};

// Kelvane 1.0.0 installed, the manifest demands 2.0 and offers 2.1.0; Halcyra is killed at the
// moment, and the next one-shot run leaves a complete installation with a state that matches it.
TEST_P(HalcyraInterruptedUpdate, NextRunLeavesACompleteInstallationAndMatchingState)
{
    const InterruptionCase &row = GetParam();
    killAt(row.moment);
    // A failed ASSERT in killAt returns from killAt only, so the test has to stop itself.
    if (HasFatalFailure())
        return;
    // Both runs write to the same log; this count separates the next run's lines from those of the
    // killed one.
    const int firstRunLines = world.log().texts().size();

    if (row.nextRun == NextRun::FindsNoManifest)
        server.setRoute(ManifestPath, Response::status(404));
    auto halcyra = world.start({});
    ASSERT_TRUE(halcyra->waitForFinished(60000));
    EXPECT_EQ(halcyra->exitStatus(), QProcess::NormalExit);

    const QStringList nextRun = world.log().texts().mid(firstRunLines);
    const QString both = QStringLiteral("next run logged:\n  %1").arg(nextRun.join(QStringLiteral("\n  ")));
    QStringList recoveryLines = nextRun.filter(QStringLiteral("interrupted update"));
    // The folder's path is known only at run time, hence the placeholder in the table. The filter
    // collects all lines about an interrupted update, so a second one fails the comparison too.
    EXPECT_EQ(recoveryLines, row.recoveryLine ? QStringList{QString::fromUtf8(row.recoveryLine).replace(QStringLiteral("{install}"), installPath())}
                                              : QStringList())
        << both.toStdString();

    const bool isNew = row.outcome == Outcome::New;
    const Tree installed = treeOf(installPath());
    EXPECT_EQ(namesOf(installed), namesOf(isNew ? m_new : m_old)) << both.toStdString();
    EXPECT_EQ(installed, isNew ? m_new : m_old);
    EXPECT_EQ(world.stateValue(Machine, QStringLiteral("InstalledVersion")), isNew ? QStringLiteral("2.1.0") : QStringLiteral("1.0.0"));
    // SetUp stores neither MainExePath nor UpdaterInstalled, so their absence shows that no update
    // was recorded, and their presence that the whole state was written, even when the recovery
    // completed the update.
    const std::optional<QString> mainExePath = world.stateValue(Machine, QStringLiteral("MainExePath"));
    const std::optional<quint32> updaterInstalled = RegistryWorld::readDword(Machine, HalcyraWorld::stateKey(), QStringLiteral("UpdaterInstalled"));
    if (isNew) {
        EXPECT_EQ(mainExePath, installPath() + QStringLiteral("/Kelvane.exe"));
        EXPECT_EQ(updaterInstalled, 1u);
        EXPECT_TRUE(world.stateValue(Machine, QStringLiteral("LastSuccessfulUpdate")).has_value());
    } else {
        EXPECT_FALSE(mainExePath.has_value());
        EXPECT_FALSE(updaterInstalled.has_value());
    }

    // The old installation survives beside a new one, and nothing of the interrupted run is left.
    const QStringList backups = QDir(world.folder(QStringLiteral("Apps"))).entryList({QStringLiteral("Kelvane.backup.*")}, QDir::Dirs);
    // After a rollback followed by an update there must be one backup, not two: the first was used
    // up by the rollback. The assertion is fatal because the first entry is read below.
    ASSERT_EQ(backups.size(), isNew ? 1 : 0) << backups.join(QLatin1Char(' ')).toStdString();
    if (isNew) {
        EXPECT_EQ(treeOf(world.folder(QStringLiteral("Apps/")) + backups.constFirst()), m_old);
    }
    EXPECT_TRUE(QDir(stagingRoot()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());
    EXPECT_FALSE(QFile::exists(world.programData() + QStringLiteral("/Orvessa/Kelvane/installation.journal")));
}

// Each moment appears twice, with and without a manifest for the next run. Without one, the first
// three end with the old version, while the last ends with the new one, because its copy was
// complete and only the state was missing.
INSTANTIATE_TEST_SUITE_P(
    Moments, HalcyraInterruptedUpdate,
    ::testing::Values(
        InterruptionCase{"DuringExtraction", Moment::DuringExtraction, NextRun::Updates, Outcome::New, nullptr},
        InterruptionCase{"DuringExtractionThenNoManifest", Moment::DuringExtraction, NextRun::FindsNoManifest, Outcome::Old, nullptr},
        InterruptionCase{"AfterTheBackupMove", Moment::AfterTheBackupMove, NextRun::Updates, Outcome::New,
                         "interrupted update rolled back: {install}"},
        InterruptionCase{"AfterTheBackupMoveThenNoManifest", Moment::AfterTheBackupMove, NextRun::FindsNoManifest, Outcome::Old,
                         "interrupted update rolled back: {install}"},
        InterruptionCase{"InTheMiddleOfTheCopy", Moment::InTheMiddleOfTheCopy, NextRun::Updates, Outcome::New,
                         "interrupted update rolled back: {install}"},
        InterruptionCase{"InTheMiddleOfTheCopyThenNoManifest", Moment::InTheMiddleOfTheCopy, NextRun::FindsNoManifest, Outcome::Old,
                         "interrupted update rolled back: {install}"},
        InterruptionCase{"AfterTheCopyBeforeTheStateWrite", Moment::AfterTheCopyBeforeTheStateWrite, NextRun::Updates, Outcome::New,
                         "interrupted update completed: 2.1.0"},
        InterruptionCase{"AfterTheCopyBeforeTheStateWriteThenNoManifest", Moment::AfterTheCopyBeforeTheStateWrite,
                         NextRun::FindsNoManifest, Outcome::New, "interrupted update completed: 2.1.0"}),
    [](const ::testing::TestParamInfo<InterruptionCase> &info) { return std::string(info.param.name); });

// The update ends with a program that starts: the archive's executable bits reach the installed
// files.
TEST_F(HalcyraUpdateWorld, TheUpdatedProgramStarts)
{
    // The built PE file cannot be started as a program here, so a shell script takes its place.
    // The package is served again afterwards because its size and digests have changed.
    m_new.insert(QStringLiteral("Kelvane.exe"), "#!/bin/sh\necho \"Kelvane 2.1.0 started\"\n");
    servePackage({QStringLiteral("Kelvane.exe")});
    auto halcyra = world.start({});
    ASSERT_TRUE(halcyra->waitForFinished(60000));
    ASSERT_TRUE(world.log().texts().contains(QStringLiteral("update successful"))) << world.log().texts().join('\n').toStdString();

    // QProcess executes the file directly, so a lost execute bit makes the start fail and the wait
    // below return false.
    QProcess kelvane;
    kelvane.start(installPath() + QStringLiteral("/Kelvane.exe"), {});
    ASSERT_TRUE(kelvane.waitForFinished(10000)) << kelvane.errorString().toStdString();
    EXPECT_EQ(kelvane.exitCode(), 0);
    EXPECT_EQ(kelvane.readAllStandardOutput(), QByteArray("Kelvane 2.1.0 started\n"));
}

} // namespace
