#include "install/PackageInstaller.h"

#include "core/ErrorText.h"
#include "core/UpdateLogger.h"
#include "install/ZipExtractor.h"
#include "platform/process.h"
#include "core/HashVerifier.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QThread>

#include <vector>

namespace UpdateCore {

using namespace InstallerFileSystem;

namespace {

constexpr int closePollIntervalMs = 250;
constexpr int terminateWaitMs = 5000;

const QString closeFailedText = QStringLiteral("The running Kelvane process could not be closed.");

void log(const QString &text)
{
    UpdateLogger::log(text);
}

// One folder name inside the staging root, whatever the manifest's name and version hold.
QString stagingFolderName(const AppManifest &manifest)
{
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
    QElapsedTimer clock;
    clock.start();
    while (anyRunning(processes)) {
        if (clock.elapsed() >= timeoutMs)
            return;
        QThread::msleep(closePollIntervalMs);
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
    const QString stagingDir = joinPath(stagingRoot, stagingFolderName(manifest));

    Q_EMIT statusMessage(QStringLiteral("staging package"));
    log(QStringLiteral("staging package: %1").arg(stagingDir));

    if (!extractToStaging(context.packagePath, stagingDir, errorOut)) {
        log(QStringLiteral("update failed: staging extraction failed"));
        removeDirectoryRecursivelySafe(stagingDir);
        return false;
    }

    const QString packageRoot = locatePackageRoot(stagingDir, manifest.mainExe);
    if (packageRoot.isEmpty()) {
        removeDirectoryRecursivelySafe(stagingDir);
        setError(errorOut, QStringLiteral("The extracted package does not contain %1.").arg(manifest.mainExe));
        log(QStringLiteral("update failed: staged main executable missing"));
        return false;
    }

    if (!HashVerifier::verify(joinPath(packageRoot, manifest.mainExe), manifest.mainExeSha256)) {
        removeDirectoryRecursivelySafe(stagingDir);
        setError(errorOut, QStringLiteral("The staged executable failed SHA256 verification."));
        log(QStringLiteral("hash verified failed: staged main executable"));
        return false;
    }
    log(QStringLiteral("hash verified: staged main executable"));

    if (!ensureInstallLocationHasSpace(installPath, treeSize(packageRoot), errorOut)) {
        removeDirectoryRecursivelySafe(stagingDir);
        log(QStringLiteral("update failed: install location is out of space"));
        return false;
    }

    if (context.replaceExisting && context.closeRunningApp) {
        Q_EMIT statusMessage(QStringLiteral("closing running app"));
        if (!closeRunningApplication(context, installPath, errorOut)) {
            removeDirectoryRecursivelySafe(stagingDir);
            log(QStringLiteral("update failed: close running app failed"));
            return false;
        }
    }

    const QFileInfo installInfo(installPath);
    const QString backupPath = joinPath(installInfo.absolutePath(), installInfo.fileName() + QStringLiteral(".backup.") + uniqueStamp());
    const bool installFolderExisted = QDir(installPath).exists();
    const bool backupMade = installFolderExisted && context.replaceExisting;
    if (backupMade) {
        Q_EMIT statusMessage(QStringLiteral("backup created"));
        if (!renameDirectory(installPath, backupPath)) {
            removeDirectoryRecursivelySafe(stagingDir);
            setError(errorOut, QStringLiteral("Failed to create backup before replacing installation files."));
            log(QStringLiteral("update failed: backup creation failed"));
            return false;
        }
        log(QStringLiteral("backup created: %1").arg(backupPath));
    }

    if (!QDir().mkpath(installPath)) {
        if (backupMade)
            renameDirectory(backupPath, installPath);
        removeDirectoryRecursivelySafe(stagingDir);
        setError(errorOut, QStringLiteral("Failed to create install directory: %1").arg(installPath));
        log(QStringLiteral("update failed: install directory creation failed"));
        return false;
    }

    Q_EMIT statusMessage(QStringLiteral("files replaced"));
    if (copyDirectoryContents(packageRoot, installPath, errorOut)) {
        removeDirectoryRecursivelySafe(stagingDir);
        log(QStringLiteral("files replaced"));
        return true;
    }

    log(QStringLiteral("rollback started"));
    // A folder that was there before and has no backup is the previous installation: keep it.
    if (backupMade || !installFolderExisted)
        removeDirectoryRecursivelySafe(installPath);
    if (backupMade)
        renameDirectory(backupPath, installPath);
    removeDirectoryRecursivelySafe(stagingDir);
    log(QStringLiteral("rollback completed"));
    log(QStringLiteral("update failed: file replacement failed"));
    return false;
}

QString PackageInstaller::locatePackageRoot(const QString &stagingDir, const QString &mainExe) const
{
    if (QFileInfo::exists(joinPath(stagingDir, mainExe)))
        return stagingDir;
    QDirIterator it(stagingDir, {mainExe}, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    if (!it.hasNext())
        return {};
    it.next();
    return it.fileInfo().absolutePath();
}

bool PackageInstaller::extractToStaging(const QString &zipPath, const QString &stagingDir, QString *errorOut)
{
    ZipExtractor extractor;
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

    for (const platform::ProcessHandle &process : processes)
        process.requestClose();
    waitForExitOrTimeout(processes, context.closeTimeoutMs);
    if (!anyRunning(processes)) {
        log(QStringLiteral("app close requested"));
        return true;
    }

    for (const platform::ProcessHandle &process : processes) {
        if (process.terminate())
            process.waitForExit(terminateWaitMs);
    }
    if (anyRunning(processes)) {
        setError(errorOut, closeFailedText);
        return false;
    }
    log(QStringLiteral("app terminated"));
    return true;
}

} // namespace UpdateCore
