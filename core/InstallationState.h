#pragma once

#include <QDateTime>
#include <QString>

#include <cstdint>

namespace UpdateCore {

// Where an installation lives: every scope but LocalMachine addresses HKEY_CURRENT_USER.
enum class InstallScope : std::int32_t {
    Unknown = 0,
    CurrentUser = 1,
    LocalMachine = 2,
};

// A snapshot of the installation state kept in the registry; paths use '/' separators.
struct InstallationState {
    bool found = false;
    InstallScope scope = InstallScope::Unknown;
    QString appName;
    QString installPath;
    QString installedVersion;
    QString mainExePath;
    QString updateChannel;
    QDateTime lastUpdateCheck;
    QDateTime lastSuccessfulUpdate;
    bool updaterInstalled = false;
    QString updaterHome;
};

} // namespace UpdateCore
