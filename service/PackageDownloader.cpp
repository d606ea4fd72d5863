#include "service/PackageDownloader.h"

#include "core/DataFolders.h"
#include "core/ErrorText.h"
#include "core/HashVerifier.h"
#include "core/UpdateLogger.h"
#include "service/ArchKey.h"
#include "service/NetworkErrors.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSysInfo>
#include <QThread>
#include <QUrl>

namespace UpdateCore {
namespace {

constexpr int MaxAttempts = 5;
constexpr int TransferTimeoutMs = 60000;
constexpr unsigned long PauseAfterAttemptMs[MaxAttempts - 1] = {750, 1500, 3000, 5000};

// What one attempt shares with the handlers of its reply.
struct Attempt
{
    PackageDownloader *downloader;
    const AppManifest &manifest;
    QFile &file;
    QString &lastError;
    int number;
    qint64 resumeOffset;
    qint64 progressBase;
    QNetworkReply *reply = nullptr;
    bool rangeChecked = false;
    // Set when this code aborts the reply: a real cancel. Any other cancel is Qt's transfer
    // time-out, which is retried.
    bool abortedOnPurpose = false;
};

bool isCompleteForDownload(const AppManifest &manifest)
{
    return !manifest.appName.isEmpty() && !manifest.version.isEmpty() && !manifest.zipUrl.isEmpty()
        && !manifest.zipSha256.isEmpty() && !manifest.mainExe.isEmpty() && !manifest.installerSha256.isEmpty()
        && !manifest.mainExeSha256.isEmpty() && manifest.zipSize > 0;
}

QString cacheFilePath(const AppManifest &manifest)
{
    QString name = QStringLiteral("%1-%2.zip").arg(manifest.appName, manifest.version);
    for (const char16_t unsafe : {u'/', u'\\', u':', u' '})
        name.replace(QChar(unsafe), QLatin1Char('_'));
    return QDir(cacheDirectoryPath()).filePath(name);
}

// 0 for a missing file.
qint64 cachedSize(const QString &path)
{
    return qMax<qint64>(QFileInfo(path).size(), 0);
}

QNetworkRequest packageRequest(const QString &zipUrl, qint64 resumeOffset)
{
    QNetworkRequest request(QUrl(zipUrl, QUrl::TolerantMode));
    request.setHeader(QNetworkRequest::UserAgentHeader,
                      QStringLiteral("Bellweft/1.0 (Windows; %1; %2)")
                          .arg(QSysInfo::productVersion(), QSysInfo::currentCpuArchitecture()));
    request.setTransferTimeout(TransferTimeoutMs);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setRawHeader("Accept-Encoding", "identity");
    request.setRawHeader("X-Client-Platform", "windows");
    request.setRawHeader("X-Client-Arch", clientArchHeader());
    if (resumeOffset > 0)
        request.setRawHeader("Range", "bytes=" + QByteArray::number(resumeOffset) + '-');
    return request;
}

// Runs once per attempt, at the first data or after the transfer: a resumed transfer must go on
// at the offset; anything else is taken as the package sent from its start.
bool acceptRange(Attempt &attempt)
{
    if (attempt.rangeChecked)
        return true;
    attempt.rangeChecked = true;
    if (attempt.resumeOffset == 0)
        return true;

    const int status = attempt.reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray expectedRange = "bytes " + QByteArray::number(attempt.resumeOffset) + '-';
    if (status == 206 && attempt.reply->rawHeader("Content-Range").startsWith(expectedRange))
        return true;

    if (!attempt.file.resize(0) || !attempt.file.seek(0)) {
        attempt.lastError = QStringLiteral("Failed to restart the cached package download.");
        return false;
    }
    attempt.progressBase = 0;
    Q_EMIT attempt.downloader->statusMessage(QStringLiteral("server restarted download from the beginning"));
    UpdateLogger::log(
        QStringLiteral("download retry %1: server ignored range request, restarting from byte 0").arg(attempt.number));
    return true;
}

// An error answer's body (a 503 page, say) is not part of the package: writing it would make
// every later attempt resume after it.
bool carriesPackageData(const QNetworkReply &reply)
{
    const int status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    return status == 0 || (status >= 200 && status <= 299);
}

void writeArrivedData(Attempt &attempt)
{
    if (!carriesPackageData(*attempt.reply)) {
        attempt.reply->readAll();
        return;
    }
    if (!acceptRange(attempt)) {
        attempt.abortedOnPurpose = true;
        attempt.reply->abort();
        return;
    }
    attempt.file.write(attempt.reply->readAll());
}

void reportProgress(Attempt &attempt, qint64 bytesReceived)
{
    const qint64 zipSize = attempt.manifest.zipSize;
    const qint64 counted = qMin(attempt.progressBase + qMax<qint64>(bytesReceived, 0), zipSize);
    Q_EMIT attempt.downloader->downloadProgress(static_cast<int>(counted * 100 / zipSize));
}

void waitForReply(Attempt &attempt)
{
    QNetworkReply *reply = attempt.reply;
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::readyRead, attempt.downloader, [&attempt] { writeArrivedData(attempt); });
    QObject::connect(reply, &QNetworkReply::downloadProgress, attempt.downloader,
                     [&attempt](qint64 bytesReceived, qint64) { reportProgress(attempt, bytesReceived); });
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();

    // A quit of the application ends the loop with the transfer still running; what has arrived
    // by then is not a package, so the transfer is cancelled and the call fails.
    if (!reply->isFinished()) {
        attempt.abortedOnPurpose = true;
        reply->abort();
    }
    // The handlers refer to this attempt's locals.
    QObject::disconnect(reply, nullptr, attempt.downloader, nullptr);
}

} // namespace

QString cacheDirectoryPath()
{
    return productDataSubfolderPath(QStringLiteral("Cache"));
}

PackageDownloader::PackageDownloader(QObject *parent)
    : QObject(parent)
    , networkManager(new QNetworkAccessManager(this))
{
}

PackageDownloader::~PackageDownloader() = default;

bool PackageDownloader::download(const AppManifest &manifest, QString *packagePath, QString *errorText)
{
    if (packagePath)
        packagePath->clear();
    if (!isCompleteForDownload(manifest)) {
        setError(errorText, QStringLiteral("Manifest is incomplete for package download."));
        return false;
    }

    QDir().mkpath(cacheDirectoryPath());
    const QString path = cacheFilePath(manifest);
    // Resuming happens only between the attempts of one call, never from an earlier call's file.
    QFile::remove(path);

    Q_EMIT statusMessage(QStringLiteral("download started"));
    UpdateLogger::log(QStringLiteral("download started: %1").arg(manifest.zipUrl));

    QString lastError;
    for (int number = 1; number <= MaxAttempts; ++number) {
        const qint64 existingSize = cachedSize(path);
        const qint64 resumeOffset = existingSize > 0 && existingSize < manifest.zipSize ? existingSize : 0;

        QFile file(path);
        const bool opened = resumeOffset > 0 ? file.open(QIODevice::ReadWrite)
                                             : file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        if (!opened) {
            setError(errorText, QStringLiteral("Failed to create package cache file: %1").arg(path));
            return false;
        }
        if (resumeOffset > 0 && !file.seek(resumeOffset)) {
            file.close();
            QFile::remove(path);
            setError(errorText, QStringLiteral("Failed to resume the package cache file: %1").arg(path));
            return false;
        }
        if (resumeOffset > 0) {
            Q_EMIT statusMessage(QStringLiteral("resuming download"));
            UpdateLogger::log(QStringLiteral("download retry %1: resuming from byte %2").arg(number).arg(resumeOffset));
        }

        Attempt attempt{this, manifest, file, lastError, number, resumeOffset, resumeOffset};
        QNetworkReply *reply = networkManager->get(packageRequest(manifest.zipUrl, resumeOffset));
        attempt.reply = reply;
        waitForReply(attempt);

        const bool packageData = carriesPackageData(*reply);
        if (packageData && !acceptRange(attempt)) {
            reply->deleteLater();
            file.close();
            QFile::remove(path);
            setError(errorText, lastError);
            return false;
        }
        if (packageData && reply->isOpen()) // an aborted reply is closed and holds nothing
            file.write(reply->readAll());
        file.flush();
        file.close();
        if (!lastError.isEmpty()) {
            reply->deleteLater();
            break;
        }

        const qint64 cached = cachedSize(path);
        QNetworkReply::NetworkError error = attempt.abortedOnPurpose ? reply->error() : transferError(*reply);
        const QString errorString = attempt.abortedOnPurpose ? reply->errorString() : transferErrorString(*reply);
        if (isCompletedAfterRemoteClose(*reply, cached, manifest.zipSize)) {
            UpdateLogger::log(QStringLiteral("download completed after remote host closed the connection; "
                                             "continuing with size/hash verification"));
            error = QNetworkReply::NoError;
        }

        if (error != QNetworkReply::NoError) {
            if (isNonRetryableNetworkError(error) || number == MaxAttempts) {
                lastError = errorString;
                reply->deleteLater();
                break;
            }
            UpdateLogger::log(QStringLiteral("download retry %1/%2: %3").arg(number).arg(MaxAttempts).arg(errorString));
        } else if (cached >= manifest.zipSize || number == MaxAttempts) {
            // A short file after the last attempt fails the size check below.
            reply->deleteLater();
            break;
        } else {
            UpdateLogger::log(QStringLiteral("download retry %1/%2: expected %3 bytes but only %4 bytes are cached")
                                  .arg(number)
                                  .arg(MaxAttempts)
                                  .arg(manifest.zipSize)
                                  .arg(cached));
        }

        // A retry always opens a fresh connection and resumes from what the file holds.
        networkManager->clearConnectionCache();
        reply->deleteLater();
        QThread::msleep(PauseAfterAttemptMs[number - 1]);
    }

    if (!lastError.isEmpty()) {
        QFile::remove(path);
        UpdateLogger::log(QStringLiteral("download failed: %1").arg(lastError));
        setError(errorText, QStringLiteral("Failed to download package: %1").arg(lastError));
        return false;
    }

    Q_EMIT downloadProgress(100);
    Q_EMIT statusMessage(QStringLiteral("download finished"));
    UpdateLogger::log(QStringLiteral("download finished: %1").arg(path));

    const qint64 finalSize = cachedSize(path);
    if (finalSize != manifest.zipSize) {
        QFile::remove(path);
        UpdateLogger::log(QStringLiteral("hash verification failed: zip size mismatch"));
        setError(errorText, QStringLiteral("Package size mismatch. Expected %1 bytes and received %2 bytes.")
                                .arg(manifest.zipSize)
                                .arg(finalSize));
        return false;
    }
    if (!HashVerifier::verify(path, manifest.zipSha256)) {
        QFile::remove(path);
        UpdateLogger::log(QStringLiteral("hash verification failed: zip sha256 mismatch"));
        setError(errorText, QStringLiteral("Package SHA256 verification failed."));
        return false;
    }

    Q_EMIT statusMessage(QStringLiteral("hash verified"));
    UpdateLogger::log(QStringLiteral("hash verified: %1").arg(path));
    if (packagePath)
        *packagePath = path;
    return true;
}

} // namespace UpdateCore
