#include "core/InstallRegistry.h"

#include "core/PathNormalization.h"
#include "core/SemanticVersion.h"

#include "platform/registry.h"
#include "platform/version_resource.h"

#include <QDir>
#include <QFileInfo>

#include <string>
#include <vector>

namespace UpdateCore {

namespace {

using platform::registry::Access;
using platform::registry::Key;
using platform::registry::Result;
using platform::registry::Root;
using platform::registry::ValueType;

const std::u16string kStateSubKey = u"SOFTWARE\\Orvessa\\Kelvane";

Root rootForScope(InstallScope scope)
{
    return scope == InstallScope::LocalMachine ? Root::LocalMachine : Root::CurrentUser;
}

void setError(QString *error, const QString &text)
{
    if (error)
        *error = text;
}

QString readRegistryString(Root root, const std::u16string &subKey, const char16_t *name)
{
    Key key;
    if (Key::open(root, subKey, Access::Read, key) != Result::Success)
        return QString();
    ValueType type = ValueType::None;
    std::uint32_t size = 0;
    if (key.queryValue(name, &type, nullptr, &size) != Result::Success
        || (type != ValueType::String && type != ValueType::ExpandString) || size == 0)
        return QString();
    std::vector<std::uint8_t> buffer(size / 2 * 2);
    std::uint32_t bufferSize = static_cast<std::uint32_t>(buffer.size());
    if (buffer.empty() || key.queryValue(name, &type, buffer.data(), &bufferSize) != Result::Success)
        return QString();
    key.close();
    return QString::fromStdU16String(platform::registry::stringFromValueBytes(buffer.data(), bufferSize));
}

bool writeRegistryValue(Root root, const std::u16string &subKey, const char16_t *name, ValueType type,
                        const std::vector<std::uint8_t> &bytes, QString *error)
{
    Key key;
    if (Key::create(root, subKey, key) != Result::Success) {
        setError(error, QStringLiteral("Failed to open registry key: %1").arg(QString::fromStdU16String(subKey)));
        return false;
    }
    const Result written = key.setValue(name, type, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    key.close();
    if (written != Result::Success) {
        setError(error, QStringLiteral("Failed to write registry value: %1").arg(QString::fromStdU16String(name)));
        return false;
    }
    return true;
}

bool setRegistryString(Root root, const std::u16string &subKey, const char16_t *name, const QString &value,
                       QString *error = nullptr)
{
    return writeRegistryValue(root, subKey, name, ValueType::String,
                              platform::registry::stringValueBytes(value.toStdU16String()), error);
}

bool writeStateValue(InstallScope scope, const char16_t *name, const QString &value, QString *error)
{
    return setRegistryString(rootForScope(scope), kStateSubKey, name, value, error);
}

bool writeStateDword(InstallScope scope, const char16_t *name, std::uint32_t value, QString *error)
{
    return writeRegistryValue(rootForScope(scope), kStateSubKey, name, ValueType::Dword,
                              platform::registry::dwordValueBytes(value), error);
}

bool readUpdaterInstalled(Root root)
{
    Key key;
    if (Key::open(root, kStateSubKey, Access::Read, key) != Result::Success)
        return false;
    std::uint8_t number[4] = {0, 0, 0, 0};
    std::uint32_t size = sizeof number;
    ValueType type = ValueType::None;
    if (key.queryValue(u"UpdaterInstalled", &type, number, &size) != Result::Success || type != ValueType::Dword)
        return false;
    return (number[0] | number[1] | number[2] | number[3]) != 0;
}

QDateTime readStateDateTime(Root root, const char16_t *name)
{
    return QDateTime::fromString(readRegistryString(root, kStateSubKey, name).trimmed(), Qt::ISODate);
}

QString dateTimeText(const QDateTime &time)
{
    return time.isValid() ? time.toUTC().toString(Qt::ISODate) : QString();
}

// The fixed file version of the main executable as "major.minor.build.revision", or empty.
QString fileVersionOf(const QString &mainExePath)
{
    if (mainExePath.isEmpty() || !QFileInfo::exists(mainExePath))
        return QString();
    const auto info = platform::readFixedFileInfo(QDir::toNativeSeparators(mainExePath).toStdU16String());
    if (!info)
        return QString();
    return QStringLiteral("%1.%2.%3.%4")
        .arg(info->fileVersionMS >> 16)
        .arg(info->fileVersionMS & 0xFFFF)
        .arg(info->fileVersionLS >> 16)
        .arg(info->fileVersionLS & 0xFFFF)
        .trimmed();
}

QString chooseVersion(const QString &registryVersion, const QString &fileVersion)
{
    bool compared = false;
    const int order = SemanticVersion::compare(fileVersion, registryVersion, &compared);
    const bool fileIsNewer = !SemanticVersion::isValid(registryVersion) || (compared && order == 1);
    return SemanticVersion::isValid(fileVersion) && fileIsNewer ? fileVersion : registryVersion;
}

InstallationState readStateFromRoot(Root root, InstallScope scope)
{
    InstallationState state;
    const QString installPath = normalizePath(readRegistryString(root, kStateSubKey, u"InstallPath"));
    const QString mainExePath = normalizePath(readRegistryString(root, kStateSubKey, u"MainExePath"));
    const QString installedVersion = readRegistryString(root, kStateSubKey, u"InstalledVersion").trimmed();
    if (installPath.isEmpty() && mainExePath.isEmpty())
        return state;

    state.found = true;
    state.scope = scope;
    state.appName = QStringLiteral("Kelvane");
    state.installPath = installPath;
    state.mainExePath = mainExePath;
    state.installedVersion = installedVersion;
    state.updateChannel = readRegistryString(root, kStateSubKey, u"UpdateChannel").trimmed();
    state.updaterHome = normalizePath(readRegistryString(root, kStateSubKey, u"UpdaterHome"));
    state.updaterInstalled = readUpdaterInstalled(root);
    state.lastUpdateCheck = readStateDateTime(root, u"LastUpdateCheck");
    state.lastSuccessfulUpdate = readStateDateTime(root, u"LastSuccessfulUpdate");

    if (state.mainExePath.isEmpty())
        state.mainExePath = QDir(state.installPath).filePath(QStringLiteral("Kelvane.exe"));
    if (state.installPath.isEmpty())
        state.installPath = QFileInfo(state.mainExePath).absolutePath();

    const QString chosen = chooseVersion(state.installedVersion.trimmed(), fileVersionOf(state.mainExePath));
    if (!chosen.isEmpty() && chosen != state.installedVersion) {
        state.installedVersion = chosen;
        // Silent: a process without write rights under this root keeps the registry as it is.
        writeStateValue(scope, u"InstalledVersion", chosen, nullptr);
    }
    return state;
}

} // namespace

InstallationState InstallRegistry::readInstallationState()
{
    const InstallationState machine = readStateFromRoot(Root::LocalMachine, InstallScope::LocalMachine);
    if (machine.found)
        return machine;
    const InstallationState user = readStateFromRoot(Root::CurrentUser, InstallScope::CurrentUser);
    if (user.found)
        return user;
    InstallationState none;
    none.appName = QStringLiteral("Kelvane");
    return none;
}

bool InstallRegistry::writeInstallationState(const InstallationState &state, QString *error)
{
    const InstallScope scope =
        state.scope == InstallScope::Unknown ? detectScopeForInstallPath(state.installPath) : state.scope;
    const QString installPath = normalizePath(state.installPath);
    const QString mainExePath = normalizePath(state.mainExePath);
    const QString updaterHome = normalizePath(state.updaterHome);
    const QString channel = state.updateChannel.isEmpty() ? QStringLiteral("stable") : state.updateChannel;

    return writeStateValue(scope, u"InstallPath", installPath, error)
        && writeStateValue(scope, u"InstalledVersion", state.installedVersion, error)
        && writeStateValue(scope, u"MainExePath", mainExePath, error)
        && writeStateValue(scope, u"UpdateChannel", channel, error)
        && writeStateValue(scope, u"LastUpdateCheck", dateTimeText(state.lastUpdateCheck), error)
        && writeStateValue(scope, u"LastSuccessfulUpdate", dateTimeText(state.lastSuccessfulUpdate), error)
        && writeStateDword(scope, u"UpdaterInstalled", state.updaterInstalled ? 1 : 0, error)
        && writeStateValue(scope, u"UpdaterHome", updaterHome, error);
}

bool InstallRegistry::updateLastUpdateCheck(InstallScope scope, const QDateTime &time, QString *error)
{
    return writeStateValue(scope, u"LastUpdateCheck", dateTimeText(time), error);
}

bool InstallRegistry::updateLastSuccessfulUpdate(InstallScope scope, const QDateTime &time, QString *error)
{
    return writeStateValue(scope, u"LastSuccessfulUpdate", dateTimeText(time), error);
}

bool InstallRegistry::updateInstalledVersion(InstallScope scope, const QString &version, QString *error)
{
    return writeStateValue(scope, u"InstalledVersion", version, error);
}

bool InstallRegistry::setUpdaterInstalled(InstallScope scope, bool installed, QString *error)
{
    return writeStateDword(scope, u"UpdaterInstalled", installed ? 1 : 0, error);
}

bool InstallRegistry::clearInstallationState(InstallScope scope, QString *error)
{
    const Result result = platform::registry::deleteTree(rootForScope(scope), kStateSubKey);
    if (result == Result::Success || result == Result::NotFound)
        return true;
    setError(error, QStringLiteral("Failed to remove the installer registry state."));
    return false;
}

InstallScope InstallRegistry::detectScopeForInstallPath(const QString &installPath)
{
    const QString path = normalizePath(installPath);
    const QString programFiles = normalizePath(qEnvironmentVariable("ProgramFiles"));
    const QString programFilesX86 = normalizePath(qEnvironmentVariable("ProgramFiles(x86)"));
    if (!programFiles.isEmpty() && path.startsWith(programFiles, Qt::CaseInsensitive))
        return InstallScope::LocalMachine;
    if (!programFilesX86.isEmpty() && path.startsWith(programFilesX86, Qt::CaseInsensitive))
        return InstallScope::LocalMachine;
    return InstallScope::CurrentUser;
}

QString InstallRegistry::scopeToString(InstallScope scope)
{
    switch (scope) {
    case InstallScope::CurrentUser:
        return QStringLiteral("current-user");
    case InstallScope::LocalMachine:
        return QStringLiteral("local-machine");
    case InstallScope::Unknown:
        break;
    }
    return QStringLiteral("unknown");
}

QString InstallRegistry::appRegistrySubKey()
{
    return QString::fromStdU16String(kStateSubKey);
}

QString InstallRegistry::uninstallRegistrySubKey()
{
    return QStringLiteral("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Kelvane");
}

} // namespace UpdateCore
