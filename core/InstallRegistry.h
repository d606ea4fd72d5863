#pragma once

#include "core/InstallationState.h"

#include <QDateTime>
#include <QString>

namespace UpdateCore {

// The installation state under "SOFTWARE\Orvessa\Kelvane" of HKEY_LOCAL_MACHINE or
// HKEY_CURRENT_USER. The error text, when given, receives the reason of a failure and is left
// alone on success.
class InstallRegistry
{
public:
    InstallRegistry() = delete;

    // The machine state when found, else the user's, else an empty record named "Kelvane". Writes
    // a newer file version of the main executable back as the installed version.
    static InstallationState readInstallationState();
    static bool writeInstallationState(const InstallationState &state, QString *error = nullptr);

    static bool updateLastUpdateCheck(InstallScope scope, const QDateTime &time, QString *error = nullptr);
    static bool updateLastSuccessfulUpdate(InstallScope scope, const QDateTime &time, QString *error = nullptr);
    static bool updateInstalledVersion(InstallScope scope, const QString &version, QString *error = nullptr);
    static bool setUpdaterInstalled(InstallScope scope, bool installed, QString *error = nullptr);
    static bool clearInstallationState(InstallScope scope, QString *error = nullptr);

    // LocalMachine below "ProgramFiles" or "ProgramFiles(x86)", otherwise CurrentUser.
    static InstallScope detectScopeForInstallPath(const QString &installPath);
    static QString scopeToString(InstallScope scope);
    static QString appRegistrySubKey();
    static QString uninstallRegistrySubKey();

    // Minstrove's per-user autostart value under the Run key and its Start-menu shortcut, which
    // carries the AppUserModelID of its toasts. Offered for setting up a user account.
    static QString notifierRunValueName();
    static bool registerNotifierAutoStart(const QString &notifierPath, QString *error = nullptr);
    // A missing value or Run key counts as removed.
    static bool unregisterNotifierAutoStart(QString *error = nullptr);
    static bool ensureNotifierToastShortcut(const QString &notifierPath, QString *error = nullptr);
    // A missing shortcut counts as removed; the "Kelvane" folder goes when it is empty.
    static bool removeNotifierToastShortcut(QString *error = nullptr);
};

} // namespace UpdateCore
