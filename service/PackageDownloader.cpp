#include "service/PackageDownloader.h"

#include "core/DataFolders.h"
#include "core/ErrorText.h"
#include "core/HashVerifier.h"
#include "core/UpdateLogger.h"
#include "service/HttpTransfer.h"
#include "service/NetworkErrors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSysInfo>
#include <QUrl>

namespace UpdateCore {
namespace {

// Large enough that the network thread never waits long for the handler, small enough that a
// package of any size costs a few megabytes.
constexpr qint64 ReadBufferBytes = 1024 * 1024;

TransferSettings packageTransferSettings()
{
    TransferSettings settings;
    settings.userAgent = QStringLiteral("Bellweft/1.0 (Windows; %1; %2)")
                             .arg(QSysInfo::productVersion(), QSysInfo::currentCpuArchitecture())
                             .toUtf8();
    settings.transferTimeoutMs = 60000;
    settings.attempts = 5;
    settings.retryPausesMs = {750, 1500, 3000, 5000};
    settings.readBufferBytes = ReadBufferBytes;
    settings.retryLine = QStringLiteral("download retry %1/%2: %3");
    settings.completedAfterCloseLine = QStringLiteral(
        "download completed after remote host closed the connection; continuing with size/hash verification");
    return settings;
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

// One call of download: the attempts that fill the cache file, each resuming what the one before
// left, over the shared transfer road.
class PackageFetch
{
public:
    PackageFetch(PackageDownloader &downloader, QNetworkAccessManager &manager, const AppManifest &manifest,
                 const QString &path)
        : m_downloader(downloader)
        , m_transfer(manager, packageTransferSettings())
        , m_manifest(manifest)
        , m_path(path)
    {
    }

    // False with the error text for the caller; the cache file is then gone unless it could not
    // even be opened.
    bool run(QString *errorText)
    {
        const AttemptResult result = m_transfer.run([this](int number) { return attempt(number); });
        if (!m_abandonText.isEmpty()) {
            setError(errorText, m_abandonText);
            return false;
        }
        if (result.kind == AttemptResult::GiveUp) {
            QFile::remove(m_path);
            UpdateLogger::log(QStringLiteral("download failed: %1").arg(result.text));
            setError(errorText, QStringLiteral("Failed to download package: %1").arg(result.text));
            return false;
        }
        return true;
    }

private:
    AttemptResult attempt(int number)
    {
        QFile file(m_path);
        if (!beginAttempt(number, file))
            return {AttemptResult::GiveUp, m_abandonText};
        const std::unique_ptr<HttpExchange> exchange = m_transfer.get(
            QUrl(m_manifest.zipUrl, QUrl::TolerantMode), rangeHeader(),
            [this](QNetworkReply &reply) { return writeArrival(reply); },
            [this](qint64 bytesReceived) { reportProgress(bytesReceived); });
        if (!finishCacheFile(exchange->reply())) {
            m_abandonText = m_rangeError;
            return {AttemptResult::GiveUp, m_abandonText};
        }
        if (!m_rangeError.isEmpty()) // the range check rejected during the transfer
            return {AttemptResult::GiveUp, m_rangeError};
        return judge(*exchange);
    }

    // Opens the cache file where this attempt writes: after what the attempts before left, when
    // that is a beginning of the package.
    bool beginAttempt(int number, QFile &file)
    {
        m_number = number;
        m_file = &file;
        const qint64 existingSize = cachedSize(m_path);
        m_resumeOffset = existingSize > 0 && existingSize < m_manifest.zipSize ? existingSize : 0;
        m_progressBase = m_resumeOffset;
        m_rangeChecked = false;
        m_rangeError.clear();
        if (!openCacheFile(file))
            return false;
        if (m_resumeOffset > 0) {
            Q_EMIT m_downloader.statusMessage(QStringLiteral("resuming download"));
            UpdateLogger::log(
                QStringLiteral("download retry %1: resuming from byte %2").arg(number).arg(m_resumeOffset));
        }
        return true;
    }

    // Resuming continues the file at the offset; a fresh start truncates it.
    bool openCacheFile(QFile &file)
    {
        const bool opened = m_resumeOffset > 0 ? file.open(QIODevice::ReadWrite)
                                               : file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        if (!opened) {
            m_abandonText = QStringLiteral("Failed to create package cache file: %1").arg(m_path);
            return false;
        }
        if (m_resumeOffset > 0 && !file.seek(m_resumeOffset)) {
            file.close();
            QFile::remove(m_path);
            m_abandonText = QStringLiteral("Failed to resume the package cache file: %1").arg(m_path);
            return false;
        }
        return true;
    }

    HttpTransfer::RawHeaders rangeHeader() const
    {
        if (m_resumeOffset <= 0)
            return {};
        return {{"Range", "bytes=" + QByteArray::number(m_resumeOffset) + '-'}};
    }

    // Each arrival goes to the file at once, so that memory stays flat whatever the package size.
    bool writeArrival(QNetworkReply &reply)
    {
        // An error answer's body (a 503 page, say) is not part of the package: writing it would
        // make every later attempt resume after it.
        if (!hasSuccessStatus(reply)) {
            reply.readAll();
            return true;
        }
        if (!acceptRange(reply))
            return false;
        m_file->write(reply.readAll());
        return true;
    }

    // After the transfer: the range check, when no data came to run it, then whatever the reply
    // still holds. False when the range check rejects here: the file is gone.
    bool finishCacheFile(QNetworkReply &reply)
    {
        const bool packageData = hasSuccessStatus(reply);
        if (packageData && !acceptRange(reply)) {
            m_file->close();
            QFile::remove(m_path);
            return false;
        }
        if (packageData && reply.isOpen()) // a cancelled reply is closed and holds nothing
            m_file->write(reply.readAll());
        m_file->flush();
        m_file->close();
        return true;
    }

    // Runs once per attempt, at the first data or after the transfer: a resumed transfer must go
    // on at the offset; anything else is taken as the package sent from its start.
    bool acceptRange(const QNetworkReply &reply)
    {
        if (m_rangeChecked)
            return true;
        m_rangeChecked = true;
        if (m_resumeOffset == 0)
            return true;

        const int status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QByteArray expectedRange = "bytes " + QByteArray::number(m_resumeOffset) + '-';
        if (status == 206 && reply.rawHeader("Content-Range").startsWith(expectedRange))
            return true;

        if (!m_file->resize(0) || !m_file->seek(0)) {
            m_rangeError = QStringLiteral("Failed to restart the cached package download.");
            return false;
        }
        m_progressBase = 0;
        Q_EMIT m_downloader.statusMessage(QStringLiteral("server restarted download from the beginning"));
        UpdateLogger::log(
            QStringLiteral("download retry %1: server ignored range request, restarting from byte 0").arg(m_number));
        return true;
    }

    void reportProgress(qint64 bytesReceived)
    {
        const qint64 zipSize = m_manifest.zipSize;
        const qint64 counted = qMin(m_progressBase + qMax<qint64>(bytesReceived, 0), zipSize);
        Q_EMIT m_downloader.downloadProgress(static_cast<int>(counted * 100 / zipSize));
    }

    // A reply without error that left the file short is resumed; after the last attempt the size
    // check decides.
    AttemptResult judge(const HttpExchange &exchange) const
    {
        const qint64 cached = cachedSize(m_path);
        const AttemptResult result = m_transfer.judge(exchange, cached, m_manifest.zipSize);
        if (result.kind != AttemptResult::Done || cached >= m_manifest.zipSize || m_number == m_transfer.attempts())
            return result;
        return {AttemptResult::Retry, QStringLiteral("expected %1 bytes but only %2 bytes are cached")
                                          .arg(m_manifest.zipSize)
                                          .arg(cached)};
    }

    PackageDownloader &m_downloader;
    HttpTransfer m_transfer;
    const AppManifest &m_manifest;
    const QString m_path;
    // Set when the cache file cannot be used: the call ends with this text as it stands.
    QString m_abandonText;

    // The attempt in progress.
    int m_number = 0;
    QFile *m_file = nullptr;
    qint64 m_resumeOffset = 0;
    qint64 m_progressBase = 0;
    bool m_rangeChecked = false;
    QString m_rangeError;
};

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
    if (!isCompleteForUpdate(manifest)) {
        setError(errorText, QStringLiteral("Manifest is incomplete for package download."));
        return false;
    }

    const QString path = freshCacheFile(manifest);
    Q_EMIT statusMessage(QStringLiteral("download started"));
    UpdateLogger::log(QStringLiteral("download started: %1").arg(manifest.zipUrl));

    PackageFetch fetch(*this, *networkManager, manifest, path);
    if (!fetch.run(errorText))
        return false;

    Q_EMIT downloadProgress(100);
    Q_EMIT statusMessage(QStringLiteral("download finished"));
    UpdateLogger::log(QStringLiteral("download finished: %1").arg(path));
    if (!verifyPackage(manifest, path, errorText))
        return false;

    Q_EMIT statusMessage(QStringLiteral("hash verified"));
    UpdateLogger::log(QStringLiteral("hash verified: %1").arg(path));
    if (packagePath)
        *packagePath = path;
    return true;
}

// Resuming happens only between the attempts of one call, never from an earlier call's file.
QString PackageDownloader::freshCacheFile(const AppManifest &manifest)
{
    QDir().mkpath(cacheDirectoryPath());
    const QString path = cacheFilePath(manifest);
    QFile::remove(path);
    return path;
}

// The size and hash checks; a package that fails either is deleted.
bool PackageDownloader::verifyPackage(const AppManifest &manifest, const QString &path, QString *errorText)
{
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
    return true;
}

} // namespace UpdateCore
