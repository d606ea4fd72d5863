#pragma once

#include <QString>
#include <QtGlobal>

// The one build of the manifest that applies to this machine. A default record carries the
// defaults that a manifest which says nothing about a field leaves in place.
struct AppManifest {
    QString appName;
    QString version;
    QString forceUpdateVersion;
    QString zipUrl;
    QString zipSha256;
    qint64 zipSize = 0;
    QString mainExe;
    QString installerSha256;
    QString mainExeSha256;
    QString platformKey;
    bool silentDownload = true; // carried along, read by nothing
    bool closeRunningApp = true;
    bool restartRequired = false;
    bool notifyUser = true;
};

// Whether the record names everything an update needs: the package, its checks and the main
// executable (the minimum version and the platform key are not needed).
inline bool isCompleteForUpdate(const AppManifest &manifest)
{
    return !manifest.appName.isEmpty() && !manifest.version.isEmpty() && !manifest.zipUrl.isEmpty()
        && !manifest.zipSha256.isEmpty() && manifest.zipSize > 0 && !manifest.mainExe.isEmpty()
        && !manifest.installerSha256.isEmpty() && !manifest.mainExeSha256.isEmpty();
}
