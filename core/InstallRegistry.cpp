/*
 * Keeps the installation record as single values under one registry key of the machine or the user
 * root, and manages the notifier's autostart value and Start-menu shortcut. A read turns the raw
 * values into a record, fills in a missing path, then compares the stored version with the one in
 * the main executable and may write the newer one back. Every value written goes through
 * writeRegistryValue, which opens the key anew each time, so a record is not stored as one unit.
 * Setting up and removing the notifier entries share the same name and path helpers, so that
 * removal finds what setup made.
 */
#include "core/InstallRegistry.h"

#include "core/ErrorText.h"
#include "core/PathNormalization.h"
#include "core/SemanticVersion.h"

#include "platform/registry.h"
#include "platform/shell_link.h"
#include "platform/version_resource.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <string>
#include <vector>

namespace UpdateCore {

namespace {

using platform::registry::Access;
using platform::registry::Key;
using platform::registry::Result;
using platform::registry::Root;
using platform::registry::ValueType;

const std::u16string StateSubKey = u"SOFTWARE\\Orvessa\\Kelvane";

Root rootForScope(InstallScope scope)
{
    return scope == InstallScope::LocalMachine ? Root::LocalMachine : Root::CurrentUser;
}

// Gives the same empty string for a missing key, a missing value, a value that is not text and an
// empty text; callers cannot tell these apart and treat them all as "not set".
QString readRegistryString(Root root, const std::u16string &subKey, const char16_t *name)
{
    Key key;
    if (Key::open(root, subKey, Access::Read, key) != Result::Success)
        return QString();
    ValueType type = ValueType::None;
    std::uint32_t size = 0;
    // The first query passes no buffer and learns only the type and the size in bytes; the second
    // one fetches the data.
    if (key.queryValue(name, &type, nullptr, &size) != Result::Success
        || (type != ValueType::String && type != ValueType::ExpandString) || size == 0)
        return QString();
    // Rounded down to whole UTF-16 units of two bytes. A stored size of 1 gives 1 / 2 * 2 = 0, and
    // the empty buffer ends the read on the next test.
    std::vector<std::uint8_t> buffer(size / 2 * 2);
    std::uint32_t bufferSize = static_cast<std::uint32_t>(buffer.size());
    if (buffer.empty() || key.queryValue(name, &type, buffer.data(), &bufferSize) != Result::Success)
        return QString();
    key.close();
    return QString::fromStdU16String(platform::registry::stringFromValueBytes(buffer.data(), bufferSize));
}

// The one place where values are written. It goes through Key::create rather than Key::open, so
// that the first write of a new installation needs no key prepared beforehand. The error text
// tells whether the key or the value was the step that failed.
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
    return setRegistryString(rootForScope(scope), StateSubKey, name, value, error);
}

bool writeStateDword(InstallScope scope, const char16_t *name, std::uint32_t value, QString *error)
{
    return writeRegistryValue(rootForScope(scope), StateSubKey, name, ValueType::Dword,
                              platform::registry::dwordValueBytes(value), error);
}

bool readUpdaterInstalled(Root root)
{
    Key key;
    if (Key::open(root, StateSubKey, Access::Read, key) != Result::Success)
        return false;
    std::uint8_t number[4] = {0, 0, 0, 0};
    std::uint32_t size = sizeof number;
    ValueType type = ValueType::None;
    if (key.queryValue(u"UpdaterInstalled", &type, number, &size) != Result::Success || type != ValueType::Dword)
        return false;
    // The bytes are only tested for being non-zero together, so their order does not matter and a
    // stored 2 counts as installed just as 1 does.
    return (number[0] | number[1] | number[2] | number[3]) != 0;
}

// A missing or malformed text gives an invalid QDateTime. dateTimeText turns that into an empty
// string again, so "not yet happened" survives reading a record and writing it back.
QDateTime readStateDateTime(Root root, const char16_t *name)
{
    return QDateTime::fromString(readRegistryString(root, StateSubKey, name).trimmed(), Qt::ISODate);
}

QString dateTimeText(const QDateTime &time)
{
    // Stored in UTC, so that the text does not depend on the time zone of the machine: 14:00 at
    // UTC+2 is written as 12:00:00 with a closing Z. Qt::ISODate drops the milliseconds.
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

// Reads one root's record. It can also write: a version taken from the main executable is stored
// back under the same root, so this is not a pure read.
InstallationState readStateFromRoot(Root root, InstallScope scope)
{
    InstallationState state;
    const QString installPath = normalizePath(readRegistryString(root, StateSubKey, u"InstallPath"));
    const QString mainExePath = normalizePath(readRegistryString(root, StateSubKey, u"MainExePath"));
    const QString installedVersion = readRegistryString(root, StateSubKey, u"InstalledVersion").trimmed();
    // One of the two paths is enough to count as an installation, since the other can be derived
    // from it. A key that holds only a version or a channel leaves the record as not found.
    if (installPath.isEmpty() && mainExePath.isEmpty())
        return state;

    state.found = true;
    state.scope = scope;
    state.appName = QStringLiteral("Kelvane");
    state.installPath = installPath;
    state.mainExePath = mainExePath;
    state.installedVersion = installedVersion;
    state.updateChannel = readRegistryString(root, StateSubKey, u"UpdateChannel").trimmed();
    state.updaterHome = normalizePath(readRegistryString(root, StateSubKey, u"UpdaterHome"));
    state.updaterInstalled = readUpdaterInstalled(root);
    state.lastUpdateCheck = readStateDateTime(root, u"LastUpdateCheck");
    state.lastSuccessfulUpdate = readStateDateTime(root, u"LastSuccessfulUpdate");

    // After the test above at least one path is filled, so at most one of these two steps applies.
    // "C:/Apps/K" as the folder gives "C:/Apps/K/Kelvane.exe"; that file as the executable gives
    // its folder back.
    if (state.mainExePath.isEmpty())
        state.mainExePath = QDir(state.installPath).filePath(QStringLiteral("Kelvane.exe"));
    if (state.installPath.isEmpty())
        state.installPath = QFileInfo(state.mainExePath).absolutePath();

    // Must come after the paths are completed: with only InstallPath stored, the executable to
    // read the version from is not known before that.
    const QString chosen = chooseVersion(state.installedVersion.trimmed(), fileVersionOf(state.mainExePath));
    // Written only when the version really changes, so that a usual read leaves the registry
    // untouched.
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
    // While a machine record exists, the user root is not looked at, so a user record beside it is
    // neither reported nor given a newer version.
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
    // A record without a scope gets one from its folder, and all its values then go to that one
    // root. A scope that is already set is kept, even when the folder would suggest the other.
    const InstallScope scope =
        state.scope == InstallScope::Unknown ? detectScopeForInstallPath(state.installPath) : state.scope;
    const QString installPath = normalizePath(state.installPath);
    const QString mainExePath = normalizePath(state.mainExePath);
    const QString updaterHome = normalizePath(state.updaterHome);
    // A record that was read without a channel therefore gains "stable" once it is written back.
    const QString channel = state.updateChannel.isEmpty() ? QStringLiteral("stable") : state.updateChannel;

    // The chain stops at the first value that fails. Those before it stay written, those after it
    // keep their old content, and the error text names the one that failed. Nothing is rolled
    // back.
    return writeStateValue(scope, u"InstallPath", installPath, error)
        && writeStateValue(scope, u"InstalledVersion", state.installedVersion, error)
        && writeStateValue(scope, u"MainExePath", mainExePath, error)
        && writeStateValue(scope, u"UpdateChannel", channel, error)
        && writeStateValue(scope, u"LastUpdateCheck", dateTimeText(state.lastUpdateCheck), error)
        && writeStateValue(scope, u"LastSuccessfulUpdate", dateTimeText(state.lastSuccessfulUpdate), error)
        && writeStateDword(scope, u"UpdaterInstalled", state.updaterInstalled ? 1 : 0, error)
        && writeStateValue(scope, u"UpdaterHome", updaterHome, error);
}

// An invalid time is not refused: it stores an empty text, which later reads as no check so far.
bool InstallRegistry::updateLastUpdateCheck(InstallScope scope, const QDateTime &time, QString *error)
{
    return writeStateValue(scope, u"LastUpdateCheck", dateTimeText(time), error);
}

bool InstallRegistry::updateLastSuccessfulUpdate(InstallScope scope, const QDateTime &time, QString *error)
{
    return writeStateValue(scope, u"LastSuccessfulUpdate", dateTimeText(time), error);
}

// The text is stored as given, without a check of its form. The next readInstallationState may
// replace it when the main executable carries a newer version.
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
    const Result result = platform::registry::deleteTree(rootForScope(scope), StateSubKey);
    // A key that is not there counts as cleared, so clearing twice succeeds both times.
    if (result == Result::Success || result == Result::NotFound)
        return true;
    setError(error, QStringLiteral("Failed to remove the installer registry state."));
    return false;
}

InstallScope InstallRegistry::detectScopeForInstallPath(const QString &installPath)
{
    // All three paths go through the same normalisation, so that separators and stray blanks
    // cannot keep a path from matching.
    const QString path = normalizePath(installPath);
    const QString programFiles = normalizePath(qEnvironmentVariable("ProgramFiles"));
    const QString programFilesX86 = normalizePath(qEnvironmentVariable("ProgramFiles(x86)"));
    // The test for empty is needed: every path starts with an empty string, so an unset variable
    // would otherwise turn each installation into a machine-wide one.
    if (!programFiles.isEmpty() && path.startsWith(programFiles, Qt::CaseInsensitive))
        return InstallScope::LocalMachine;
    if (!programFilesX86.isEmpty() && path.startsWith(programFilesX86, Qt::CaseInsensitive))
        return InstallScope::LocalMachine;
    return InstallScope::CurrentUser;
}

QString InstallRegistry::scopeToString(InstallScope scope)
{
    // There is no default label, so that a compiler can point out an enumerator added later.
    // Unknown and values outside the enumeration share the final return.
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
    return QString::fromStdU16String(StateSubKey);
}

// Only names the key, relative to a registry root. Nothing here reads or writes it, and
// clearInstallationState leaves it in place.
QString InstallRegistry::uninstallRegistrySubKey()
{
    return QStringLiteral("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Kelvane");
}

namespace {

using platform::shell::PersistFile;
using platform::shell::PropertyKey;
using platform::shell::PropertyStore;
using platform::shell::PropertyValue;
using platform::shell::ShellLink;

const std::u16string RunSubKey = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
// Registering and unregistering both rely on this name; after a change, entries made under the old
// name would no longer be found and removed.
const char16_t RunValueName[] = u"KelvaneMinstrove";
// Windows links a desktop program's toasts to its Start-menu shortcut by this ID, so it has to
// equal the one the notifier shows its toasts under.
const char16_t NotifierAppUserModelId[] = u"Orvessa.Kelvane.Minstrove";

// The folder belongs to the current user. It can be empty when Qt finds no such location, which
// callers test before building paths on it.
QString startMenuProgramsFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::ApplicationsLocation);
}

QString shortcutFolder(const QString &programsFolder)
{
    return QDir(programsFolder).filePath(QStringLiteral("Kelvane"));
}

QString shortcutPath(const QString &folder)
{
    return QDir(folder).filePath(QStringLiteral("Kelvane Update Notifier.lnk"));
}

// Puts the ID into the link object in memory only; it reaches the disk when saveNotifierShortcut
// saves the link afterwards.
bool storeNotifierAppUserModelId(const ShellLink &link, QString *error)
{
    PropertyStore store;
    if (link.queryPropertyStore(store) != platform::shell::Result::Success || !store.isValid())
        return fail(error, QStringLiteral("Failed to query IPropertyStore for notifier shortcut."));
    bool set = false;
    {
        // The inner block ends the value's lifetime before the commit, on the failing return as
        // well.
        PropertyValue value;
        if (PropertyValue::fromString(NotifierAppUserModelId, value) != platform::shell::Result::Success)
            return fail(error, QStringLiteral("Failed to prepare notifier AppUserModelID."));
        set = store.setValue(PropertyKey::AppUserModelId, value) == platform::shell::Result::Success;
    }
    // A failed set skips the commit, and both cases report the same error.
    const bool committed = set && store.commit() == platform::shell::Result::Success;
    if (!committed)
        return fail(error, QStringLiteral("Failed to store notifier AppUserModelID."));
    return true;
}

// Interfaces are released in reverse order of their creation on every return, before the caller
// leaves the apartment.
bool saveNotifierShortcut(const QString &notifierPath, const QString &path, QString *error)
{
    ShellLink link;
    if (ShellLink::create(link) != platform::shell::Result::Success || !link.isValid())
        return fail(error, QStringLiteral("Failed to create shell link for notifier shortcut."));
    const std::u16string target = QDir::toNativeSeparators(notifierPath).toStdU16String();
    link.setPath(target);
    link.setWorkingDirectory(QFileInfo(notifierPath).absolutePath().toStdU16String());
    link.setDescription(u"Kelvane Update Notifications");
    link.setIconLocation(target, 0);
    // Has to happen before the save, because the file is written from what the link holds at that
    // moment. On failure no shortcut is written, as one without the ID would not serve the toasts.
    if (!storeNotifierAppUserModelId(link, error))
        return false;

    PersistFile file;
    if (link.queryPersistFile(file) != platform::shell::Result::Success || !file.isValid())
        return fail(error, QStringLiteral("Failed to save notifier shortcut."));
    if (file.save(QDir::toNativeSeparators(path).toStdU16String()) != platform::shell::Result::Success)
        return fail(error, QStringLiteral("Failed to write notifier shortcut to Start Menu."));
    return true;
}

} // namespace

QString InstallRegistry::notifierRunValueName()
{
    return QString::fromStdU16String(RunValueName);
}

bool InstallRegistry::registerNotifierAutoStart(const QString &notifierPath, QString *error)
{
    // Quoted, so that a path with blanks cannot be read as another program plus arguments.
    const QString command = QLatin1Char('"') + QDir::toNativeSeparators(notifierPath) + QLatin1Char('"');
    return setRegistryString(Root::CurrentUser, RunSubKey, RunValueName, command, error);
}

bool InstallRegistry::unregisterNotifierAutoStart(QString *error)
{
    // Opened, not created: removing the entry must not leave a new Run key behind.
    Key key;
    if (Key::open(Root::CurrentUser, RunSubKey, Access::Write, key) != Result::Success)
        return true;
    const Result deleted = key.deleteValue(RunValueName);
    key.close();
    if (deleted == Result::Success || deleted == Result::NotFound)
        return true;
    return fail(error, QStringLiteral("Failed to remove notifier autorun entry."));
}

bool InstallRegistry::ensureNotifierToastShortcut(const QString &notifierPath, QString *error)
{
    const QString programsFolder = startMenuProgramsFolder();
    if (programsFolder.isEmpty())
        return fail(error, QStringLiteral("Start Menu programs folder was not found."));
    const QString folder = shortcutFolder(programsFolder);
    // The folder has to exist before the link is saved into it; mkpath also succeeds when it is
    // already there.
    if (!QDir().mkpath(folder))
        return fail(error, QStringLiteral("Failed to create Start Menu folder for notifier shortcut."));

    // A thread already in the other apartment still gets its shortcut; only an apartment entered
    // here is left again.
    const platform::shell::ApartmentScope apartment(platform::shell::Apartment::SingleThreaded);
    return saveNotifierShortcut(notifierPath, shortcutPath(folder), error);
}

bool InstallRegistry::removeNotifierToastShortcut(QString *error)
{
    const QString programsFolder = startMenuProgramsFolder();
    // ensureNotifierToastShortcut fails in this same case, so there is no shortcut of its making
    // to remove.
    if (programsFolder.isEmpty())
        return true;
    const QString folder = shortcutFolder(programsFolder);
    const QString path = shortcutPath(folder);
    // Existence is tested first because QFile::remove gives false for a missing file, which here
    // is a success.
    const bool removed = !QFileInfo::exists(path) || QFile::remove(path);
    QDir().rmdir(folder); // only an empty folder goes; other files keep it
    // Only the shortcut decides the result; a folder that stays because it holds other files is no
    // failure.
    if (!removed)
        return fail(error, QStringLiteral("Failed to remove the notifier Start Menu shortcut."));
    return true;
}

} // namespace UpdateCore
