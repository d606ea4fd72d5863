#pragma once

#include "core/AppManifest.h"

#include <QObject>
#include <QString>

class QNetworkAccessManager;

namespace UpdateCore {

// Folder of the downloaded packages (ProgramData/Orvessa/Kelvane/Cache); computed, not created.
QString cacheDirectoryPath();

// Fetches the package of the selected build into the cache folder, resuming a broken transfer
// between its attempts, and hands back the file only when its size and SHA-256 match the record.
// Synchronous: each attempt waits in a nested event loop, the pauses between attempts block.
// Memory stays flat whatever the package size: each arrival goes to the cache file at once.
class PackageDownloader : public QObject
{
    Q_OBJECT

public:
    explicit PackageDownloader(QObject *parent = nullptr);
    ~PackageDownloader() override;

    // On success packagePath receives the cache file, which the caller deletes when done with it.
    // errorText is written only on failure.
    bool download(const AppManifest &manifest, QString *packagePath = nullptr, QString *errorText = nullptr);

Q_SIGNALS:
    void statusMessage(const QString &message);
    void downloadProgress(int percent);

private:
    static QString freshCacheFile(const AppManifest &manifest);
    static bool verifyPackage(const AppManifest &manifest, const QString &path, QString *errorText);

    QNetworkAccessManager *networkManager;
};

} // namespace UpdateCore
