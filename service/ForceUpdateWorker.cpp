/*
 * Runs the forced update cycle: fetch the manifest, validate it, compare versions and, if needed,
 * download and install the package. The timer and queueCheck both lead to runForceUpdateCheck,
 * which lets one cycle run at a time and hands over to runCheckBody. That first finishes an
 * interrupted installation, then reads the installation state and passes it on to runUpdate, which
 * brings it up to date. The manifest is parsed only after its raw bytes have passed validation. A
 * failed step is logged and ends the cycle, and a later check starts again from the beginning.
 */
#include "service/ForceUpdateWorker.h"

#include "core/InstallRegistry.h"
#include "core/SemanticVersion.h"
#include "core/UpdateLogger.h"
#include "install/PackageInstaller.h"
#include "core/AppManifest.h"
#include "service/HttpTransfer.h"
#include "service/ManifestAddress.h"
#include "service/ManifestParser.h"
#include "service/NotifierClient.h"
#include "service/PackageDownloader.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

namespace {

constexpr int CheckIntervalMs = 21600000; // six hours

// Past the validator's limit the body is only read far enough to fail its size check.
constexpr qsizetype ManifestReadLimit = Security::SecurityManager::MaxManifestBytes + 1;
constexpr qint64 ManifestReadBufferBytes = 16 * 1024;

constexpr int NotifierWaitMs = 3000;
constexpr qint32 CloseTimeoutMs = 10000;

void log(const QString &text)
{
    UpdateCore::UpdateLogger::log(text);
}

UpdateCore::TransferSettings manifestTransferSettings()
{
    UpdateCore::TransferSettings settings;
    settings.userAgent = QByteArrayLiteral("KelvaneHalcyra/1.0");
    settings.transferTimeoutMs = 15000;
    // Four attempts have three gaps between them, which is the number of pauses listed.
    settings.attempts = 4;
    settings.retryPausesMs = {750, 1500, 3000};
    settings.readBufferBytes = ManifestReadBufferBytes;
    settings.retryLine = QStringLiteral("manifest download retry %1/%2: %3");
    settings.completedAfterCloseLine =
        QStringLiteral("manifest download completed after remote close; proceeding with validation");
    return settings;
}

// An answer of 400 or above ends in an error, so its body is never the manifest.
bool isErrorAnswer(const QNetworkReply &reply)
{
    // Without a status the attribute converts to 0, so a reply that never got an answer is not an
    // error answer here.
    return reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() >= 400;
}

// The length the reply announces; -1 without a usable "Content-Length".
qint64 announcedLength(const QNetworkReply &reply)
{
    const QVariant contentLength = reply.header(QNetworkRequest::ContentLengthHeader);
    bool converted = false;
    const qint64 announced = contentLength.toLongLong(&converted);
    // An announced length of 0 thus stays distinct from no length at all.
    return contentLength.isValid() && converted ? announced : -1;
}

// One attempt. A body past the limit is not read on: an endless one would never end, and the
// validator fails it on its size all the same.
UpdateCore::AttemptResult fetchManifestOnce(UpdateCore::HttpTransfer &transfer, const QUrl &address, QByteArray *body,
                                            QString *finalUrl)
{
    // All attempts share one buffer; without this a retry would append to the remains of the
    // attempt before it.
    body->clear();
    const auto readBody = [body](QNetworkReply &reply) {
        // The bytes are read even for an error answer, which empties the reply, but they are then
        // dropped.
        const QByteArray arrived = reply.readAll();
        if (!isErrorAnswer(reply))
            body->append(arrived);
        // False once the limit is reached, which marks the body as one not to be read any further.
        return body->size() < ManifestReadLimit;
    };
    const std::unique_ptr<UpdateCore::HttpExchange> exchange = transfer.get(address, {}, readBody);
    QNetworkReply &reply = exchange->reply();
    // Picks up bytes still waiting in the reply, so that the size judged below is the full one.
    if (body->size() < ManifestReadLimit && reply.isOpen()) // a timed-out or cancelled reply is closed
        readBody(reply);
    // A body that reached the limit was cut off on purpose. It counts as done without being held
    // against the announced length, and is left for the validator to refuse.
    const UpdateCore::AttemptResult verdict = body->size() >= ManifestReadLimit
        ? UpdateCore::AttemptResult{UpdateCore::AttemptResult::Done, {}}
        : transfer.judge(*exchange, body->size(), announcedLength(reply));
    // The address of the reply, which after a redirect differs from the one asked for. The
    // validator is given this one.
    if (verdict.kind == UpdateCore::AttemptResult::Done)
        *finalUrl = reply.url().toString();
    return verdict;
}

// The paths come from the recorded installation, while the manifest decides whether a running
// program is closed.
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

// The state of a build whose files are all in place. The check time recorded at the start of the
// cycle is written back along with the rest.
bool recordInstalledBuild(UpdateCore::InstallationState &state, const QString &version, const QString &mainExe)
{
    // The caller's state is changed in place and keeps the new values even when the write below
    // fails.
    state.installedVersion = version;
    // mainExe is taken relative to the install folder: "D:/App" and "bin/a.exe" give
    // "D:/App/bin/a.exe".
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
    // With 0.0.0 as the fallback, a force_update_version above it leads to an update, so a damaged
    // record does not block one.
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
    // The constructor only connects the timer; nothing runs until startCheckTimer or queueCheck is
    // called.
    connect(&checkTimer, &QTimer::timeout, this, &ForceUpdateWorker::runForceUpdateCheck);
    checkTimer.setInterval(CheckIntervalMs);
}

ForceUpdateWorker::~ForceUpdateWorker() = default;

// The first tick comes after a full interval. A check right away needs queueCheck.
void ForceUpdateWorker::startCheckTimer()
{
    checkTimer.start();
}

// Takes effect at the end of a cycle, so it can still be set while one is running.
void ForceUpdateWorker::setQuitWhenDone(bool quit)
{
    quitWhenDone = quit;
}

void ForceUpdateWorker::queueCheck()
{
    // The check starts from the event loop after the caller has returned. With this as the context
    // object, it is dropped if the worker is destroyed first.
    QTimer::singleShot(0, this, &ForceUpdateWorker::runForceUpdateCheck);
}

// Does not break off a running cycle; it only keeps new ones from starting. No method here sets
// stopRequested back, so starting the timer again has no effect on that.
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

    // The body has many early returns. Keeping it in its own method means that each of them comes
    // back here, where the flag is cleared; otherwise later ticks would be dropped for good.
    runCheckBody();

    checkInProgress = false;
    // Applies however the cycle ended, also when no update was needed or one failed. A dropped
    // tick does not get here.
    if (quitWhenDone)
        QCoreApplication::quit();
}

// Every return below ends the cycle with exactly one line of its own.
void ForceUpdateWorker::runCheckBody()
{
    // Has to come before the state is read, because it may record a newer installed version. Read
    // first, the state would still show the old version and the comparison below would use that.
    finishInterruptedInstallation();
    UpdateCore::InstallationState state = UpdateCore::InstallRegistry::readInstallationState();
    if (!state.found) {
        log(QStringLiteral("installation state not found"));
        return;
    }

    // The write-back after an update repeats this same time; a failed write changes nothing here.
    const QDateTime checkTime = QDateTime::currentDateTimeUtc();
    // Written before the download, so a check that fails later still counts as made.
    UpdateCore::InstallRegistry::updateLastUpdateCheck(state.scope, checkTime);
    state.lastUpdateCheck = checkTime;

    QString finalUrl;
    QString fetchError;
    const QByteArray manifestBytes = downloadManifest(&finalUrl, &fetchError);
    // Covers a failed transfer as well as one that finished with no content; fetchError has text
    // only from the former.
    if (manifestBytes.isEmpty()) {
        log(QStringLiteral("update failed: manifest download failed - %1").arg(fetchError));
        return;
    }
    log(QStringLiteral("manifest downloaded"));

    QString validationError;
    // Judges the bytes exactly as received, together with the address they finally came from.
    if (!securityManager.validateManifest(manifestBytes, QUrl(finalUrl, QUrl::TolerantMode), validationError)) {
        log(QStringLiteral("update failed: manifest validation failed - %1").arg(validationError));
        return;
    }

    const AppManifest manifest = parseManifest(manifestBytes);
    // A second hurdle after validation: the parsed fields must be enough for an update before any
    // version is compared.
    if (!isCompleteForUpdate(manifest)) {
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
    // The result means something only when comparable is true, so that is tested before the sign.
    const int comparison = UpdateCore::SemanticVersion::compare(installedVersion, manifest.forceUpdateVersion, &comparable);
    if (!comparable) {
        log(QStringLiteral("update failed: could not compare installed version with force_update_version"));
        return;
    }
    // The threshold is force_update_version, not the version on offer. With a threshold of 1.4.0,
    // an installed 1.4.0 compares as 0 and stays, while 1.3.9 compares below 0 and is updated.
    if (comparison >= 0) {
        log(QStringLiteral("update not required"));
        return;
    }
    log(QStringLiteral("update required"));
    runUpdate(state, manifest);
}

// Expects a manifest that has passed the checks in runCheckBody. The order is download, install,
// record, and each failure removes the package, logs one line and, if the manifest wants it, tells
// the user.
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
        // packagePath may already be set when the download fails, so a partial or refused package
        // is removed too.
        removePackage(packagePath);
        if (notify)
            sendNotification(QStringLiteral("error"), QStringLiteral("Kelvane update failed"),
                             QStringLiteral("The required update package could not be downloaded or verified."));
        return;
    }

    QString installError;
    UpdateCore::PackageInstaller installer;
    const bool installed = installer.execute(installationContext(state, manifest, packagePath), &installError);
    // Stands before the test of the result so that success and failure both clear the cache.
    removePackage(packagePath);
    if (!installed) {
        log(QStringLiteral("update failed: %1").arg(installError));
        if (notify)
            sendNotification(QStringLiteral("error"), QStringLiteral("Kelvane update failed"), installError);
        return;
    }

    // What gets recorded is the manifest's version, not force_update_version. The result is not
    // used: the files are in place, so a failed registry write leaves a warning and the update
    // still counts as successful.
    recordInstalledBuild(state, manifest.version, manifest.mainExe);
    installer.completeInstallation();
    log(QStringLiteral("update successful"));

    if (notify) {
        sendNotification(QStringLiteral("success"), QStringLiteral("Kelvane updated"),
                         QStringLiteral("The required update was installed successfully."));
        // The restart notice is nested in notify, so restartRequired alone shows nothing.
        if (manifest.restartRequired)
            sendNotification(QStringLiteral("restart"), QStringLiteral("Restart required"),
                             QStringLiteral("Please restart Kelvane to finish applying the update."));
    }
}

// Makes up for the recording that an installation missed when it was cut short after its files
// were replaced. It works on a state of its own; runCheckBody reads the registry again afterwards
// and so sees what was written.
void ForceUpdateWorker::finishInterruptedInstallation()
{
    UpdateCore::PackageInstaller installer;
    const UpdateCore::PackageInstaller::Recovery recovery = installer.recoverInterruptedInstallation();
    // Nothing was replaced, so there is no new build to record and the cycle goes on with the
    // registry as it is.
    if (!recovery.filesReplaced)
        return;
    UpdateCore::InstallationState state = UpdateCore::InstallRegistry::readInstallationState();
    // The recovered version may be recorded only for the folder it was installed in. Just the
    // registry path is normalised here; recovery.installPath is compared as it comes, with letter
    // case ignored.
    const bool sameFolder =
        UpdateCore::InstallerFileSystem::normalizePath(state.installPath).compare(recovery.installPath, Qt::CaseInsensitive) == 0;
    // The tests run from left to right, so the registry is written only for a known installation
    // in the same folder, and the line is logged only after a successful write.
    if (state.found && sameFolder && recordInstalledBuild(state, recovery.version, recovery.mainExe))
        log(QStringLiteral("interrupted update completed: %1").arg(recovery.version));
    // Done either way: a state that cannot be written stays as after any update whose write failed.
    installer.completeInstallation();
}

// Notices are a courtesy: a failure is logged and changes nothing in the course of the update.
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
    // Declared after the manager it was given, and therefore destroyed before it.
    UpdateCore::HttpTransfer transfer(manager, manifestTransferSettings());
    const QUrl address(ManifestAddress::manifestAddress(), QUrl::TolerantMode);

    QByteArray body;
    // Each attempt writes to the same body and finalUrl, so after run they hold what the last
    // attempt left. The attempt number passed to the lambda is not needed.
    const UpdateCore::AttemptResult result =
        transfer.run([&](int) { return fetchManifestOnce(transfer, address, &body, finalUrl); });
    if (result.kind != UpdateCore::AttemptResult::Done) {
        *error = result.text;
        // Drops whatever arrived, so the caller never sees a partial manifest and can take an
        // empty result as failure.
        return {};
    }
    return body;
}
