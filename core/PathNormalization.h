#pragma once

#include <QString>

namespace UpdateCore {

// QDir::cleanPath as it behaves on Windows: backslashes count as separators on every platform,
// because every path the system handles is a Windows-style path.
QString cleanPath(const QString &path);

// The rule for stored and expected folder paths: empty stays empty; otherwise trimmed, with '/'
// separators, cleaned, and letter case kept.
QString normalizePath(const QString &path);

} // namespace UpdateCore
