#include "service/ForceUpdateWorker.h"

#include "core/InstallRegistry.h"
#include "core/SemanticVersion.h"
#include "core/UpdateLogger.h"
#include "install/PackageInstaller.h"
#include "core/AppManifest.h"
#include "service/ArchKey.h"
#include "service/ManifestAddress.h"
#include "service/ManifestParser.h"
#include "service/NetworkErrors.h"
#include "service/NotifierClient.h"
#include "service/PackageDownloader.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>
#include <QUrl>

namespace {

constexpr int CheckIntervalMs = 21600000; // six hours

constexpr int ManifestAttempts = 4;
constexpr int ManifestTransferTimeoutMs = 15000;
// Pause after attempt 1, 2 and 3.
constexpr unsigned long ManifestRetryPausesMs[ManifestAttempts - 1] = {750, 1500, 3000};

constexpr int NotifierWaitMs = 3000;
constexpr qint32 CloseTimeoutMs = 10000;

void log(const QString &text)
{
    UpdateCore::UpdateLogger::log(text);
}

QNetworkRequest manifestRequest(const QUrl &address)
{
    QNetworkRequest request(address);
    request.setHeader(QNetworkRequest::UserAgentHeader, QByteArrayLiteral("KelvaneHalcyra/1.0"));
    request.setTransferTimeout(ManifestTransferTimeoutMs);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setRawHeader(QByteArrayLiteral("Accept-Encoding"), QByteArrayLiteral("identity"));
    request.setRawHeader(QByteArrayLiteral("X-Client-Platform"), QByteArrayLiteral("windows"));
    request.setRawHeader(QByteArrayLiteral("X-Client-Arch"), UpdateCore::clientArchHeader());
    return request;
}

// False when the loop ended before the reply did: the application is quitting, and a quit ends
// every event loop of the thread.
bool waitForReply(QNetworkReply *reply)
{
    if (reply->isFinished())
        return true;
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    return reply->isFinished();
}

// Some servers drop the connection instead of ending the reply; a body whose announced length
// has fully arrived is complete all the same.
bool completedAfterRemoteClose(const QNetworkReply &reply, const QByteArray &body)
{
    const QVariant contentLength = reply.header(QNetworkRequest::ContentLengthHeader);
    bool converted = false;
    const qint64 announced = contentLength.toLongLong(&converted);
    return !body.isEmpty() && contentLength.isValid() && converted
        && UpdateCore::isCompletedAfterRemoteClose(reply, body.size(), announced);
}

UpdateCore::PackageInstaller::Context installationContext(const UpdateCore::InstallationState &state,
                                                          const AppManifest &manifest, const QString &packagePath)
{
    UpdateCore::PackageInstaller::Context context;
    context.manifest = manifest;
    context.packagePath = packagePath;
    context.installPath = state.installPath;
    context.mainExePath = state.mainExePath;
    context.replaceExisting = true;
    context.closeRunningApp = manifest.closeRunningApp;
    context.closeTimeoutMs = CloseTimeoutMs;
    return context;
}

// The package never stays in the cache after an attempt.
void removePackage(const QString &packagePath)
{
    if (!packagePath.isEmpty())
        QFile::remove(packagePath);
}

AppManifest parseManifest(const QByteArray &bytes)
{
    const ManifestParser parser;
    return parser.parse(bytes);
}

bool isComplete(const AppManifest &manifest)
{
    return !manifest.appName.isEmpty() && !manifest.version.isEmpty() && !manifest.zipUrl.isEmpty()
        && !manifest.zipSha256.isEmpty() && manifest.zipSize > 0 && !manifest.mainExe.isEmpty()
        && !manifest.installerSha256.isEmpty() && !manifest.mainExeSha256.isEmpty();
}

// The state of a build whose files are all in place. The check time recorded at the start of the
// cycle is written back along with the rest.
bool recordInstalledBuild(UpdateCore::InstallationState &state, const QString &version, const QString &mainExe)
{
    state.installedVersion = version;
    state.mainExePath = QDir(state.installPath).filePath(mainExe);
    state.lastSuccessfulUpdate = QDateTime::currentDateTimeUtc();
    state.updaterInstalled = true;
    QString writeError;
    if (UpdateCore::InstallRegistry::writeInstallationState(state, &writeError))
        return true;
    log(QStringLiteral("update warning: registry refresh failed - %1").arg(writeError));
    return false;
}

// An installed version that cannot be read counts as none at all.
QString installedVersionForComparison(const QString &recorded)
{
    const QString version = recorded.trimmed();
    if (UpdateCore::SemanticVersion::isValid(version))
        return version;
    log(QStringLiteral("installed version missing or invalid; falling back to 0.0.0"));
    return QStringLiteral("0.0.0");
}

} // namespace

ForceUpdateWorker::ForceUpdateWorker(QObject *parent)
    : QObject(parent)
{
    connect(&checkTimer, &QTimer::timeout, this, &ForceUpdateWorker::runForceUpdateCheck);
    checkTimer.setInterval(CheckIntervalMs);
}

ForceUpdateWorker::~ForceUpdateWorker() = default;

void ForceUpdateWorker::startCheckTimer()
{
    checkTimer.start();
}

void ForceUpdateWorker::setQuitWhenDone(bool quit)
{
    quitWhenDone = quit;
}

void ForceUpdateWorker::queueCheck()
{
    QTimer::singleShot(0, this, &ForceUpdateWorker::runForceUpdateCheck);
}

void ForceUpdateWorker::stop()
{
    stopRequested = true;
    checkTimer.stop();
}

// A tick that falls into a running cycle (delivered by one of its nested waits) or comes after
// stop() is dropped without a trace.
void ForceUpdateWorker::runForceUpdateCheck()
{
    if (checkInProgress || stopRequested)
        return;
    checkInProgress = true;
    UpdateCore::UpdateLogger::log(QStringLiteral("force update check started"));

    runCheckBody();

    checkInProgress = false;
    if (quitWhenDone)
        QCoreApplication::quit();
}

// Every return below ends the cycle with exactly one line of its own.
void ForceUpdateWorker::runCheckBody()
{
    finishInterruptedInstallation();
    UpdateCore::InstallationState state = UpdateCore::InstallRegistry::readInstallationState();
    if (!state.found) {
        log(QStringLiteral("installation state not found"));
        return;
    }

    // The write-back after an update repeats this same time; a failed write changes nothing here.
    const QDateTime checkTime = QDateTime::currentDateTimeUtc();
    UpdateCore::InstallRegistry::updateLastUpdateCheck(state.scope, checkTime);
    state.lastUpdateCheck = checkTime;

    QString finalUrl;
    QString fetchError;
    const QByteArray manifestBytes = downloadManifest(&finalUrl, &fetchError);
    if (manifestBytes.isEmpty()) {
        log(QStringLiteral("update failed: manifest download failed - %1").arg(fetchError));
        return;
    }
    log(QStringLiteral("manifest downloaded"));

    QString validationError;
    if (!securityManager.validateManifest(manifestBytes, QUrl(finalUrl, QUrl::TolerantMode), validationError)) {
        log(QStringLiteral("update failed: manifest validation failed - %1").arg(validationError));
        return;
    }

    const AppManifest manifest = parseManifest(manifestBytes);
    if (!isComplete(manifest)) {
        log(QStringLiteral("update failed: parsed manifest is incomplete"));
        return;
    }

    const QString installedVersion = installedVersionForComparison(state.installedVersion);
    log(QStringLiteral("installed version: %1").arg(installedVersion));
    log(QStringLiteral("force update version: %1").arg(manifest.forceUpdateVersion));
    if (manifest.forceUpdateVersion.trimmed().isEmpty()) {
        log(QStringLiteral("update not required: force_update_version is empty"));
        return;
    }

    bool comparable = false;
    const int comparison = UpdateCore::SemanticVersion::compare(installedVersion, manifest.forceUpdateVersion, &comparable);
    if (!comparable) {
        log(QStringLiteral("update failed: could not compare installed version with force_update_version"));
        return;
    }
    if (comparison >= 0) {
        log(QStringLiteral("update not required"));
        return;
    }
    log(QStringLiteral("update required"));
    runUpdate(state, manifest);
}

void ForceUpdateWorker::runUpdate(UpdateCore::InstallationState &state, const AppManifest &manifest)
{
    const bool notify = manifest.notifyUser;
    if (notify)
        sendNotification(QStringLiteral("info"), QStringLiteral("Kelvane update"),
                         QStringLiteral("A required platform update has started."));

    QString packagePath;
    QString downloadError;
    UpdateCore::PackageDownloader downloader;
    if (!downloader.download(manifest, &packagePath, &downloadError)) {
        log(QStringLiteral("update failed: %1").arg(downloadError));
        removePackage(packagePath);
        if (notify)
            sendNotification(QStringLiteral("error"), QStringLiteral("Kelvane update failed"),
                             QStringLiteral("The required update package could not be downloaded or verified."));
        return;
    }

    QString installError;
    UpdateCore::PackageInstaller installer;
    const bool installed = installer.execute(installationContext(state, manifest, packagePath), &installError);
    removePackage(packagePath);
    if (!installed) {
        log(QStringLiteral("update failed: %1").arg(installError));
        if (notify)
            sendNotification(QStringLiteral("error"), QStringLiteral("Kelvane update failed"), installError);
        return;
    }

    recordInstalledBuild(state, manifest.version, manifest.mainExe);
    installer.completeInstallation();
    log(QStringLiteral("update successful"));

    if (notify) {
        sendNotification(QStringLiteral("success"), QStringLiteral("Kelvane updated"),
                         QStringLiteral("The required update was installed successfully."));
        if (manifest.restartRequired)
            sendNotification(QStringLiteral("restart"), QStringLiteral("Restart required"),
                             QStringLiteral("Please restart Kelvane to finish applying the update."));
    }
}

void ForceUpdateWorker::finishInterruptedInstallation()
{
    UpdateCore::PackageInstaller installer;
    const UpdateCore::PackageInstaller::Recovery recovery = installer.recoverInterruptedInstallation();
    if (!recovery.filesReplaced)
        return;
    UpdateCore::InstallationState state = UpdateCore::InstallRegistry::readInstallationState();
    const bool sameFolder =
        UpdateCore::InstallerFileSystem::normalizePath(state.installPath).compare(recovery.installPath, Qt::CaseInsensitive) == 0;
    if (state.found && sameFolder && recordInstalledBuild(state, recovery.version, recovery.mainExe))
        log(QStringLiteral("interrupted update completed: %1").arg(recovery.version));
    // Done either way: a state that cannot be written stays as after any update whose write failed.
    installer.completeInstallation();
}

void ForceUpdateWorker::sendNotification(const QString &type, const QString &title, const QString &message)
{
    QString error;
    if (!UpdateCore::NotifierClient::sendMessage(UpdateCore::NotifierMessage{type, title, message}, &error, NotifierWaitMs))
        log(QStringLiteral("notifier unavailable: %1").arg(error));
}

QByteArray ForceUpdateWorker::downloadManifest(QString *finalUrl, QString *error)
{
    finalUrl->clear();
    error->clear();
    // Local to the call, so that no connection outlives the cycle.
    QNetworkAccessManager manager;
    const QUrl address(ManifestAddress::manifestAddress(), QUrl::TolerantMode);

    for (int attempt = 1; attempt <= ManifestAttempts; ++attempt) {
        QNetworkReply *reply = manager.get(manifestRequest(address));
        if (!waitForReply(reply)) {
            // Whatever part has arrived is no manifest: fail now and leave the quit its way out.
            reply->abort();
            *error = reply->errorString();
            reply->deleteLater();
            return {};
        }

        // A timed-out reply is closed already.
        const QByteArray body = reply->isOpen() ? reply->readAll() : QByteArray();
        const bool completedAfterClose = completedAfterRemoteClose(*reply, body);
        if (reply->error() != QNetworkReply::NoError && !completedAfterClose) {
            const QNetworkReply::NetworkError failure = UpdateCore::transferError(*reply);
            const QString failureText = UpdateCore::transferErrorString(*reply);
            reply->deleteLater();
            if (attempt == ManifestAttempts || UpdateCore::isNonRetryableNetworkError(failure)) {
                *error = failureText;
                return {};
            }
            log(QStringLiteral("manifest download retry %1/%2: %3").arg(attempt).arg(ManifestAttempts).arg(failureText));
            manager.clearConnectionCache();
            QThread::msleep(ManifestRetryPausesMs[attempt - 1]);
            continue;
        }

        *finalUrl = reply->url().toString();
        if (completedAfterClose)
            log(QStringLiteral("manifest download completed after remote close; proceeding with validation"));
        reply->deleteLater();
        return body;
    }
    return {};
}
