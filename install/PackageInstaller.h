#pragma once

#include "install/InstallerFileSystem.h"
#include "core/AppManifest.h"

#include <QObject>
#include <QString>
#include <QtGlobal>

namespace UpdateCore {

// Installs one downloaded and verified ZIP package over the installed application: safety test,
// extraction into a fresh staging folder, hash test of the staged main executable, free-space
// test, closing of the running application, backup by moving the old folder aside, copy, and a
// rollback on failure. Blocks the calling thread; keeps nothing between calls.
class PackageInstaller : public QObject
{
    Q_OBJECT

public:
    struct Context {
        AppManifest manifest;        // reads appName, version, mainExe and mainExeSha256
        QString packagePath;
        QString installPath;
        QString mainExePath;         // may be empty or name a missing file
        bool replaceExisting = false;
        bool closeRunningApp = true; // acts only together with replaceExisting
        qint32 closeTimeoutMs = 10000;
    };

    explicit PackageInstaller(QObject *parent = nullptr);
    ~PackageInstaller() override;

    // True on success. errorOut (may be null) is cleared first and holds the reason on failure.
    bool execute(const Context &context, QString *errorOut);

    // The folder of the staging tree that holds mainExe (the staging folder itself when it is at
    // the top), or an empty string.
    QString locatePackageRoot(const QString &stagingDir, const QString &mainExe) const;

    // Extracts the archive into the staging folder and waits for the outcome; errorOut (may be
    // null) receives the error text on failure and is left alone on success.
    bool extractToStaging(const QString &zipPath, const QString &stagingDir, QString *errorOut);

Q_SIGNALS:
    void statusMessage(const QString &message);
    void extractProgress(int percent);
    void extractingFile(const QString &fileName);

private:
    bool closeRunningApplication(const Context &context, const QString &installPath, QString *errorOut);
};

} // namespace UpdateCore
