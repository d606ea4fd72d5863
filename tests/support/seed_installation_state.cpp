// Writes or shows the installation state of a world, as the application's own installer would
// leave it; the demo uses it to prepare a machine and to show the state after an update.
//
//   seed_installation_state write <scope> <install folder> <installed version>
//   seed_installation_state show

#include "core/InstallRegistry.h"

#include <QCoreApplication>
#include <QDir>
#include <QTextStream>

namespace {

using UpdateCore::InstallRegistry;
using UpdateCore::InstallScope;

// Returns the exit code of the program: 0 when the state was written, 1 with the registry's error
// text on standard error.
int writeState(const QString &scopeText, const QString &installPath, const QString &version)
{
    UpdateCore::InstallationState state;
    // Every text other than local-machine, a misspelt one included, selects the current user.
    state.scope = scopeText == QLatin1String("local-machine") ? InstallScope::LocalMachine : InstallScope::CurrentUser;
    state.installPath = installPath;
    // Only joins the path, without looking at the disk: C:/Apps/Kelvane gives
    // C:/Apps/Kelvane/Kelvane.exe.
    state.mainExePath = QDir(installPath).filePath(QStringLiteral("Kelvane.exe"));
    state.installedVersion = version;
    QString error;
    if (!InstallRegistry::writeInstallationState(state, &error)) {
        QTextStream(stderr) << error << Qt::endl;
        return 1;
    }
    return 0;
}

// Prints one labelled line per field and returns 0, or returns 1 when no state is found, so a
// script can tell the two apart by exit code.
int showState()
{
    const UpdateCore::InstallationState state = InstallRegistry::readInstallationState();
    QTextStream out(stdout);
    if (!state.found) {
        out << "no installation state" << Qt::endl;
        return 1;
    }
    // A date that was never set is an invalid QDateTime, whose text is empty, so its label stands
    // alone.
    out << "scope:                  " << InstallRegistry::scopeToString(state.scope) << Qt::endl
        << "InstallPath:            " << state.installPath << Qt::endl
        << "InstalledVersion:       " << state.installedVersion << Qt::endl
        << "MainExePath:            " << state.mainExePath << Qt::endl
        << "UpdateChannel:          " << state.updateChannel << Qt::endl
        << "LastUpdateCheck:        " << state.lastUpdateCheck.toString(Qt::ISODate) << Qt::endl
        << "LastSuccessfulUpdate:   " << state.lastSuccessfulUpdate.toString(Qt::ISODate) << Qt::endl
        << "UpdaterInstalled:       " << (state.updaterInstalled ? "yes" : "no") << Qt::endl;
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    // The program name counts as an argument, so write with its three values makes 5 and show
    // makes 2. Any other count falls through to the usage text and exit code 2, before the
    // registry is touched.
    if (arguments.size() == 5 && arguments.at(1) == QLatin1String("write"))
        return writeState(arguments.at(2), arguments.at(3), arguments.at(4));
    if (arguments.size() == 2 && arguments.at(1) == QLatin1String("show"))
        return showState();
    QTextStream(stderr) << "usage: seed_installation_state write <current-user|local-machine> <install folder> <version>\n"
                           "       seed_installation_state show"
                        << Qt::endl;
    return 2;
}
