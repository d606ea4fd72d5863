/*
 * Installs a zip package: unpacks it into a staging folder, checks the main executable's hash,
 * closes the running application if asked to, moves the old folder aside and copies the new one
 * in. On success the journal and its lock stay in m_journal until the caller has recorded the new
 * state and calls completeInstallation(); until then this object starts neither another
 * installation nor a recovery. A record left by an interrupted run makes execute() refuse, so
 * recoverInterruptedInstallation() has to deal with it first.
 */
#include "install/PackageInstaller.h"

#include "core/ErrorText.h"
#include "core/HashVerifier.h"
#include "core/UpdateLogger.h"
#include "install/InstallationJournal.h"
#include "install/StagingFolder.h"
#include "install/ZipExtractor.h"
#include "platform/file_owner.h"
#include "platform/file_sync.h"
#include "platform/process.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThread>

#include <vector>

namespace UpdateCore {

using namespace InstallerFileSystem;

namespace {

constexpr int ClosePollIntervalMs = 250;
constexpr int TerminateWaitMs = 5000;

const QString CloseFailedText = QStringLiteral("The running Kelvane process could not be closed.");
const QString BackupFailedText = QStringLiteral("Failed to create backup before replacing installation files.");

void log(const QString &text)
{
    UpdateLogger::log(text);
}

// One folder name inside the staging root, whatever the manifest's name and version hold.
QString stagingFolderName(const AppManifest &manifest)
{
    // A name of a/b with version 1:2 gives a_b-1_2- and the stamp. The dashes and the stamp also
    // keep a name of .. from being a step to the parent folder.
    auto singleComponent = [](QString text) {
        for (const QChar separator : {QLatin1Char('/'), QLatin1Char('\\'), QLatin1Char(':')})
            text.replace(separator, QLatin1Char('_'));
        return text;
    };
    return QStringLiteral("%1-%2-%3").arg(singleComponent(manifest.appName), singleComponent(manifest.version), uniqueStamp());
}

qint64 treeSize(const QString &folder)
{
    qint64 bytes = 0;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        bytes += it.fileInfo().size();
    }
    return bytes;
}

QString joinPath(const QString &folder, const QString &name)
{
    return QDir(folder).filePath(name);
}

QString backupPathFor(const QString &installPath)
{
    // The backup lies beside the installation, so moving it normally stays on one volume: /opt/app
    // becomes /opt/app.backup. plus 17 digits. isPlausible() accepts just this form, so both must
    // change together.
    const QFileInfo installInfo(installPath);
    return joinPath(installInfo.absolutePath(), installInfo.fileName() + QStringLiteral(".backup.") + uniqueStamp());
}

// The archive may record no executable bits (Windows has none); the main executable runs all the
// same. Windows decides by the file name alone.
void makeExecutable(const QString &path)
{
#ifndef Q_OS_WIN
    QFile::setPermissions(path, QFile::permissions(path) | QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther);
#else
    Q_UNUSED(path)
#endif
}

// The new installation belongs to whoever owned the one it replaces (a user's installation under
// their home stays theirs when Halcyra runs as root), and its data is on disk before the journal
// says that the files are in place.
void settleInstalledFiles(const QString &installPath, const QString &previousInstallation)
{
    auto settle = [&](const QFileInfo &entry) {
        const std::u16string path = QDir::toNativeSeparators(entry.absoluteFilePath()).toStdU16String();
        if (!previousInstallation.isEmpty())
            platform::takeOwnerAndGroupOf(QDir::toNativeSeparators(previousInstallation).toStdU16String(), path);
        if (entry.isFile() && !entry.isSymLink())
            platform::flushFileToDisk(path);
    };
    settle(QFileInfo(installPath));
    QDirIterator it(installPath, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        settle(it.fileInfo());
    }
}

// A journal names only folders that an installation of it could have touched: a folder that may
// be replaced and, when there was one, its backup beside it.
bool isPlausible(const InstallationJournal::Record &record)
{
    // rollBackInterrupted() deletes this folder, so an odd record must not reach it. An empty path
    // is equal to its normalised form but is refused as dangerous; a relative one differs from it.
    if (record.installPath != normalizePath(record.installPath) || isDangerousInstallRoot(record.installPath))
        return false;
    if (record.backupPath.isEmpty())
        return true;
    const QFileInfo install(record.installPath);
    const QFileInfo backup(record.backupPath);
    static const QRegularExpression stamp(QStringLiteral("^\\d{17}$"));
    const QString prefix = install.fileName() + QStringLiteral(".backup.");
    // For /opt/app the name must be app.backup. and exactly 17 digits in /opt; app.backup.1 and
    // app.backup.old are refused.
    return backup.absolutePath() == install.absolutePath() && backup.fileName().startsWith(prefix)
        && stamp.match(backup.fileName().mid(prefix.size())).hasMatch();
}

// Puts the previous installation back in place of an interrupted one; true when it is there
// again (or, for a first installation, when the partial one is gone).
bool rollBackInterrupted(const InstallationJournal::Record &record)
{
    if (record.backupPath.isEmpty())
        return removeDirectoryRecursivelySafe(record.installPath);
    // The journal is written before the folder is moved, so without a backup the install folder
    // may still hold the old installation; deleting it here would lose the only copy.
    if (!QFileInfo::exists(record.backupPath))
        return true; // not moved aside yet, or moved back already
    removeDirectoryRecursivelySafe(record.installPath);
    return renameDirectory(record.backupPath, record.installPath);
}

// The image path a process of the application reports: /proc gives the resolved path, so the
// executable's resolved form counts as well as its normalised one.
bool isApplicationImage(const QString &imagePath, const QString &executablePath)
{
    const QString image = normalizePath(imagePath);
    if (image.compare(executablePath, Qt::CaseInsensitive) == 0)
        return true;
    const QString resolved = QFileInfo(executablePath).canonicalFilePath();
    return !resolved.isEmpty() && image.compare(resolved, Qt::CaseInsensitive) == 0;
}

// Handles are taken at the match, so that an id reused while we wait is never acted on.
std::vector<platform::ProcessHandle> findApplicationProcesses(const QString &executablePath)
{
    std::vector<platform::ProcessHandle> processes;
    const QString processName = QFileInfo(executablePath).fileName();
    if (processName.isEmpty())
        return processes;
    const auto snapshot = platform::snapshotProcesses();
    if (!snapshot)
        return processes;
    for (const platform::ProcessEntry &entry : *snapshot) {
        if (QString::fromStdU16String(entry.exeFileName).compare(processName, Qt::CaseInsensitive) != 0)
            continue;
        platform::ProcessHandle process = platform::ProcessHandle::open(entry.processId);
        if (!process.isValid())
            continue; // gone since the snapshot
        const auto image = process.imagePath();
        // A process whose path cannot be read stays in the list on its name alone; a readable path
        // that differs rules it out, such as a second copy run from another folder.
        if (image && !isApplicationImage(QString::fromStdU16String(*image), executablePath))
            continue;
        processes.push_back(std::move(process));
    }
    return processes;
}

bool anyRunning(const std::vector<platform::ProcessHandle> &processes)
{
    for (const platform::ProcessHandle &process : processes) {
        if (process.isRunning())
            return true;
    }
    return false;
}

void waitForExitOrTimeout(const std::vector<platform::ProcessHandle> &processes, qint32 timeoutMs)
{
    // Looks before it sleeps, so a process already gone costs no wait. With a timeout of 600 the
    // looks come at about 0, 250, 500 and 750 ms, so the limit can be passed by up to one
    // interval.
    QElapsedTimer clock;
    clock.start();
    while (anyRunning(processes)) {
        if (clock.elapsed() >= timeoutMs)
            return;
        QThread::msleep(ClosePollIntervalMs);
    }
}

} // namespace

PackageInstaller::PackageInstaller(QObject *parent) : QObject(parent) {}

PackageInstaller::~PackageInstaller() = default;

bool PackageInstaller::execute(const Context &context, QString *errorOut)
{
    if (errorOut)
        errorOut->clear();
    const AppManifest &manifest = context.manifest;
    const QString installPath = normalizePath(context.installPath);
    if (installPath.isEmpty()) {
        setError(errorOut, QStringLiteral("Install path is empty."));
        return false;
    }
    if (isDangerousInstallRoot(installPath)) {
        setError(errorOut, QStringLiteral("The install path is not safe for automatic replacement: %1").arg(installPath));
        return false;
    }

    const QString stagingRoot = stagingDirectoryPath();
    QDir().mkpath(stagingRoot);
    // While the journal is a local variable, each early return below destroys it and frees the
    // lock. A set m_journal means that this object still holds an installation that has not been
    // completed.
    auto journal = std::make_unique<InstallationJournal>();
    if (m_journal || !journal->lock()) {
        setError(errorOut, QStringLiteral("Another installation of Kelvane is in progress."));
        log(QStringLiteral("update failed: another installation is in progress"));
        return false;
    }
    // A new record would overwrite the old one, and with it the only note of where the backup
    // lies.
    if (journal->read()) {
        setError(errorOut, QStringLiteral("An interrupted installation of Kelvane is still to be finished."));
        log(QStringLiteral("update failed: interrupted installation pending"));
        return false;
    }
    StagingFolder::removeAbandoned(stagingRoot);
    const StagingFolder staging(joinPath(stagingRoot, stagingFolderName(manifest)));

    Q_EMIT statusMessage(QStringLiteral("staging package"));
    log(QStringLiteral("staging package: %1").arg(staging.path()));

    if (!extractToStaging(context.packagePath, staging.path(), errorOut)) {
        log(QStringLiteral("update failed: staging extraction failed"));
        return false;
    }

    const QString packageRoot = locatePackageRoot(staging.path(), manifest.mainExe);
    if (packageRoot.isEmpty()) {
        setError(errorOut, QStringLiteral("The extracted package does not contain %1.").arg(manifest.mainExe));
        log(QStringLiteral("update failed: staged main executable missing"));
        return false;
    }

    const QString stagedMainExe = joinPath(packageRoot, manifest.mainExe);
    // The check runs on the unpacked file that will be copied, before the old installation or the
    // running application is touched.
    if (!HashVerifier::verify(stagedMainExe, manifest.mainExeSha256)) {
        setError(errorOut, QStringLiteral("The staged executable failed SHA256 verification."));
        log(QStringLiteral("hash verified failed: staged main executable"));
        return false;
    }
    log(QStringLiteral("hash verified: staged main executable"));
    makeExecutable(stagedMainExe);

    // Measured after unpacking, since the unpacked size counts, and before the application is
    // closed, so that a full disk does not stop it needlessly.
    if (!ensureInstallLocationHasSpace(installPath, treeSize(packageRoot), errorOut)) {
        log(QStringLiteral("update failed: install location is out of space"));
        return false;
    }

    if (context.replaceExisting && context.closeRunningApp) {
        Q_EMIT statusMessage(QStringLiteral("closing running app"));
        if (!closeRunningApplication(context, installPath, errorOut)) {
            log(QStringLiteral("update failed: close running app failed"));
            return false;
        }
    }

    if (!replaceInstallation(context, installPath, packageRoot, *journal, errorOut))
        return false;
    // Moving the journal into the member keeps both record and lock past the return; a crash
    // before completeInstallation() then leaves a record to recover from.
    m_journal = std::move(journal);
    return true;
}

// Backup, fresh installation folder and copy, journaled from before the backup on. Every failure
// here puts the previous installation back and forgets the journal.
bool PackageInstaller::replaceInstallation(const Context &context, const QString &installPath, const QString &packageRoot,
                                           InstallationJournal &journal, QString *errorOut)
{
    const QString backupPath = backupPathFor(installPath);
    const bool installFolderExisted = QDir(installPath).exists();
    // Three cases follow. An existing folder with replaceExisting gets a backup and a journal; an
    // existing folder without it is copied over with neither; no folder at all gives a journal
    // with an empty backup path, which is undone by deletion.
    const bool backupMade = installFolderExisted && context.replaceExisting;
    // Copying over a folder without a backup cannot be undone, so it is not journaled.
    const bool journaled = backupMade || !installFolderExisted;
    InstallationJournal::Record record{installPath, backupMade ? backupPath : QString(), context.manifest.version,
                                       context.manifest.mainExe, false};
    if (backupMade) {
        Q_EMIT statusMessage(QStringLiteral("backup created"));
        // The record goes first, so a crash right after the move still finds the backup named. If
        // writing fails, the || skips the move and the installation stays where it is.
        if (!journal.write(record) || !renameDirectory(installPath, backupPath)) {
            journal.remove();
            setError(errorOut, BackupFailedText);
            log(QStringLiteral("update failed: backup creation failed"));
            return false;
        }
        log(QStringLiteral("backup created: %1").arg(backupPath));
    } else if (journaled && !journal.write(record)) {
        setError(errorOut, BackupFailedText);
        log(QStringLiteral("update failed: backup creation failed"));
        return false;
    }

    if (!QDir().mkpath(installPath)) {
        if (backupMade)
            renameDirectory(backupPath, installPath);
        journal.remove();
        setError(errorOut, QStringLiteral("Failed to create install directory: %1").arg(installPath));
        log(QStringLiteral("update failed: install directory creation failed"));
        return false;
    }

    Q_EMIT statusMessage(QStringLiteral("files replaced"));
    if (copyDirectoryContents(packageRoot, installPath, errorOut)) {
        settleInstalledFiles(installPath, backupMade ? backupPath : QString());
        if (journaled) {
            // From here recovery finishes the update instead of undoing it, so the flag is set
            // after settleInstalledFiles() and not before.
            record.filesReplaced = true;
            journal.write(record); // when it fails, a crash before the state is recorded undoes the update
        }
        log(QStringLiteral("files replaced"));
        return true;
    }

    log(QStringLiteral("rollback started"));
    // A folder that was there before and has no backup is the previous installation: keep it.
    if (journaled)
        removeDirectoryRecursivelySafe(installPath);
    if (backupMade)
        renameDirectory(backupPath, installPath);
    journal.remove();
    log(QStringLiteral("rollback completed"));
    log(QStringLiteral("update failed: file replacement failed"));
    return false;
}

// Tells the caller what is left to do. With filesReplaced set, the new state must be recorded and
// completeInstallation() called; with rolledBack set, the previous state holds again and the
// record is gone; with found set but neither of these, the rollback failed and the record stays
// for another try.
PackageInstaller::Recovery PackageInstaller::recoverInterruptedInstallation()
{
    Recovery recovery;
    auto journal = std::make_unique<InstallationJournal>();
    if (m_journal || !journal->lock())
        return recovery; // this or another process is installing right now
    StagingFolder::removeAbandoned(stagingDirectoryPath());
    const std::optional<InstallationJournal::Record> record = journal->read();
    if (!record || !isPlausible(*record)) {
        // With no record or an implausible one, no installation folder is touched. Removing a
        // journal that is not there does no harm.
        journal->remove();
        return recovery;
    }
    recovery.found = true;
    recovery.installPath = record->installPath;
    recovery.version = record->version;
    recovery.mainExe = record->mainExe;
    if (record->filesReplaced) {
        recovery.filesReplaced = true;
        // The lock is held on until completeInstallation(), so no other process installs while the
        // caller catches up with the state.
        m_journal = std::move(journal);
        return recovery;
    }
    recovery.rolledBack = rollBackInterrupted(*record);
    if (!recovery.rolledBack) {
        // Kept for the next cycle; no installation starts over it meanwhile.
        log(QStringLiteral("interrupted update could not be rolled back: %1").arg(record->installPath));
        return recovery;
    }
    journal->remove();
    log(QStringLiteral("interrupted update rolled back: %1").arg(record->installPath));
    return recovery;
}

void PackageInstaller::completeInstallation()
{
    if (!m_journal)
        return;
    // The record is deleted while the lock is still held; the other way round, another process
    // could read it as an interrupted installation.
    m_journal->remove();
    m_journal.reset();
}

QString PackageInstaller::locatePackageRoot(const QString &stagingDir, const QString &mainExe) const
{
    if (QFileInfo::exists(joinPath(stagingDir, mainExe)))
        return stagingDir;
    // A package may wrap its files in a folder: with staging/app-1/app.exe the root is
    // staging/app-1. The first match the iterator gives wins. The filter compares file names, so a
    // mainExe with a folder in it is found only by the test above.
    QDirIterator it(stagingDir, {mainExe}, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    if (!it.hasNext())
        return {};
    it.next();
    return it.fileInfo().absolutePath();
}

bool PackageInstaller::extractToStaging(const QString &zipPath, const QString &stagingDir, QString *errorOut)
{
    ZipExtractor extractor;
    // The extractor reports by signals, so a local event loop turns it into a blocking call; other
    // events of this thread are still handled meanwhile.
    QEventLoop loop;
    bool succeeded = false;
    bool outcomeArrived = false;
    QString errorText;

    connect(&extractor, &ZipExtractor::progress, this, &PackageInstaller::extractProgress);
    connect(&extractor, &ZipExtractor::extractingFile, this, &PackageInstaller::extractingFile);
    connect(&extractor, &ZipExtractor::finished, &loop, [&] {
        succeeded = true;
        outcomeArrived = true;
        loop.quit();
    });
    connect(&extractor, &ZipExtractor::errorOccurred, &loop, [&](const QString &message) {
        errorText = message;
        outcomeArrived = true;
        loop.quit();
    });

    extractor.extract(zipPath, stagingDir);
    // An outcome reported already inside extract() would have called quit() before exec(), where
    // it has no effect, and the loop would wait for ever.
    if (!outcomeArrived)
        loop.exec();

    if (!succeeded && errorOut)
        *errorOut = errorText.isEmpty() ? QStringLiteral("Failed to extract package to staging directory.") : errorText;
    return succeeded;
}

bool PackageInstaller::closeRunningApplication(const Context &context, const QString &installPath, QString *errorOut)
{
    const QString executablePath = !context.mainExePath.isEmpty() && QFileInfo::exists(context.mainExePath)
                                       ? normalizePath(context.mainExePath)
                                       : joinPath(installPath, context.manifest.mainExe);
    const std::vector<platform::ProcessHandle> processes = findApplicationProcesses(executablePath);
    if (processes.empty())
        return true;

    // All are asked before the wait begins, so they share one closeTimeoutMs instead of adding
    // theirs up.
    for (const platform::ProcessHandle &process : processes)
        process.requestClose();
    waitForExitOrTimeout(processes, context.closeTimeoutMs);
    if (!anyRunning(processes)) {
        log(QStringLiteral("app close requested"));
        return true;
    }

    // Each process gets its own wait after terminate(), so three stubborn ones can take about 15
    // seconds.
    for (const platform::ProcessHandle &process : processes) {
        if (process.terminate())
            process.waitForExit(TerminateWaitMs);
    }
    // What counts is whether anything still runs, not what terminate() returned: a process may
    // have ended by itself in between.
    if (anyRunning(processes)) {
        setError(errorOut, CloseFailedText);
        return false;
    }
    log(QStringLiteral("app terminated"));
    return true;
}

} // namespace UpdateCore
