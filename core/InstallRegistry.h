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
};

} // namespace UpdateCore
