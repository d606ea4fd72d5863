#pragma once

#include <QDir>
#include <QString>

// A path rooted without a drive ("/opt/Kelvane") as made absolute on this system: Windows puts
// the current folder's drive in front of it, elsewhere it is absolute already.
inline QString absoluteRootedPath(const QString &rooted)
{
#ifdef _WIN32
    return QDir::currentPath().left(2) + rooted;
#else
    return rooted;
#endif
}
