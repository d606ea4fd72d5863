/*
 * Brings path texts into one spelling without touching the disk: "C:\A\..\B\" becomes "C:/B".
 */
#include "core/PathNormalization.h"

#include <QDir>

namespace UpdateCore {

QString cleanPath(const QString &path)
{
    QString withSlashes = path;
    withSlashes.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return QDir::cleanPath(withSlashes);
}

QString normalizePath(const QString &path)
{
    if (path.isEmpty())
        return QString();
    return cleanPath(path.trimmed());
}

} // namespace UpdateCore
