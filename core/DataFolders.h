#pragma once

#include <QString>

namespace UpdateCore {

// The machine-wide folders named by the environment, with the platform's fallback when unset.
QString programDataPath();
QString programFilesPath();
QString systemRootPath();

// ProgramData/Orvessa/Kelvane and its sub-folders ("Logs", "Cache", "Staging"); computed anew on
// every call, nothing is created.
QString productDataPath();
QString productDataSubfolderPath(const QString &name);

} // namespace UpdateCore
