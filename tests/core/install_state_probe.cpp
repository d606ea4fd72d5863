// Reads the installation state in a process of its own (run as another user by the tests) and
// prints its scope and installed version.

#include "core/InstallRegistry.h"

#include <cstdio>

int main()
{
    const UpdateCore::InstallationState state = UpdateCore::InstallRegistry::readInstallationState();
    std::printf("%s %s\n", qPrintable(UpdateCore::InstallRegistry::scopeToString(state.scope)), qPrintable(state.installedVersion));
    return 0;
}
