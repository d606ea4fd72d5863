#pragma once

#include "install/InstallerFileSystem.h"
#include "core/AppManifest.h"

#include <QObject>
#include <QString>
#include <QtGlobal>

#include <memory>

namespace UpdateCore {

class InstallationJournal;

// Installs one downloaded and verified ZIP package over the installed application: safety test,
// extraction into a fresh staging folder, hash test of the staged main executable, free-space
// test, closing of the running application, backup by moving the old folder aside, copy, and a
// rollback on failure. Blocks the calling thread.
//
// From the backup on, the installation is journaled, so that the next check cycle undoes one
// that was interrupted, or records the state of one whose files are all in place. The caller of
// a successful execute records the new state and then calls completeInstallation; until then
// the installer keeps the installation lock, and a crash leaves the journal for the next cycle.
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

    // What recoverInterruptedInstallation found.
    struct Recovery {
        bool found = false;         // an interrupted installation was undone or is to be finished
        bool filesReplaced = false; // its files are all in place; the caller records the state
        bool rolledBack = false;    // the previous installation is back in place
        QString installPath;
        QString version;
        QString mainExe;
    };

    explicit PackageInstaller(QObject *parent = nullptr);
    ~PackageInstaller() override;

    // True on success. errorOut (may be null) is cleared first and holds the reason on failure.
    bool execute(const Context &context, QString *errorOut);

    // Undoes an installation that ended before its files were all in place, or reports one whose
    // state is still to be recorded, and removes what interrupted installations left in the
    // staging root. Does nothing while another process runs an installation.
    Recovery recoverInterruptedInstallation();

    // The caller has recorded the state of the installation: forgets its journal and gives the
    // installation lock back. Does nothing when there is nothing pending.
    void completeInstallation();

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
    bool replaceInstallation(const Context &context, const QString &installPath, const QString &packageRoot,
                             InstallationJournal &journal, QString *errorOut);

    std::unique_ptr<InstallationJournal> m_journal; // held from the lock to completeInstallation
};

} // namespace UpdateCore
