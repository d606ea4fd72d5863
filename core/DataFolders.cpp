/*
 * Builds folder paths from environment variables. The three base folders come back as the
 * environment spells them, while the product paths, stacked on the ProgramData one, are cleaned to
 * '/' separators.
 */
#include "core/DataFolders.h"

#include "core/PathNormalization.h"
#include "platform/known_folders.h"

namespace UpdateCore {
namespace {

QString environmentFolder(const char *variable, platform::KnownFolder fallback)
{
    // The fallback stands in for an unset variable only.
    return qEnvironmentVariable(variable, QString::fromStdU16String(platform::fallbackFolder(fallback)));
}

} // namespace

QString programDataPath()
{
    return environmentFolder("ProgramData", platform::KnownFolder::ProgramData);
}

QString programFilesPath()
{
    return environmentFolder("ProgramFiles", platform::KnownFolder::ProgramFiles);
}

QString systemRootPath()
{
    return environmentFolder("SystemRoot", platform::KnownFolder::SystemRoot);
}

QString productDataPath()
{
    return cleanPath(programDataPath() + QStringLiteral("/Orvessa/Kelvane"));
}

QString productDataSubfolderPath(const QString &name)
{
    return cleanPath(productDataPath() + QLatin1Char('/') + name);
}

} // namespace UpdateCore
