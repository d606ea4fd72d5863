/*
 * Turns processor names into short arch keys and builds from them the names under which a build
 * may be published. currentArchKey feeds the name Qt reports through archKeyForCpuArchitecture,
 * and platformCandidates combines the result with the aliases from osAliases and archAlias. No
 * state is kept, so a result depends only on the arguments and, for the functions without any, on
 * the processor.
 */
#include "service/ArchKey.h"

#include <QSysInfo>

namespace Security {

QString archKeyForCpuArchitecture(const QString &cpuArchitecture)
{
    const QString name = cpuArchitecture.toLower();
    // Matching looks for a part of the lower-cased name, so "x86_64" gives "x64" and "i386" gives
    // "x86". A name that fits no rule, such as "arm", is returned in lower case.
    if (name.contains(QLatin1String("arm64")) || name.contains(QLatin1String("aarch64")))
        return QStringLiteral("arm64");
    if (name.contains(QLatin1String("x86_64")) || name.contains(QLatin1String("x64")))
        return QStringLiteral("x64");
    if (name.contains(QLatin1String("i386")) || name.contains(QLatin1String("i686")))
        return QStringLiteral("x86");
    return name;
}

QString currentArchKey()
{
    return archKeyForCpuArchitecture(QSysInfo::currentCpuArchitecture());
}

QList<QString> osArchCandidates()
{
    // The system name is fixed to "windows", whatever system this runs on.
    return platformCandidates(QStringLiteral("windows"), currentArchKey());
}

} // namespace Security

namespace UpdateCore {

QByteArray clientArchHeader()
{
    return Security::currentArchKey().toUtf8();
}

} // namespace UpdateCore

QList<QString> osAliases(const QString &osName)
{
    if (osName == QLatin1String("mac"))
        return {QStringLiteral("mac"), QStringLiteral("macos"), QStringLiteral("darwin")};
    if (osName == QLatin1String("windows"))
        return {QStringLiteral("windows"), QStringLiteral("win"), QStringLiteral("win32")};
    if (osName == QLatin1String("linux"))
        return {QStringLiteral("linux")};
    return {osName};
}

QString archAlias(const QString &archKey)
{
    if (archKey == QLatin1String("x64"))
        return QStringLiteral("x86_64");
    if (archKey == QLatin1String("arm64"))
        return QStringLiteral("aarch64");
    return {};
}

bool archMatches(const QString &text, const QString &archKey)
{
    const QString lowered = text.toLower();
    // Leaving here keeps a missing name from matching an empty archKey.
    if (lowered.isEmpty())
        return false;
    const QString alias = archAlias(archKey);
    // Only text was lower-cased, so archKey has to come in lower case.
    return lowered == archKey || (!alias.isEmpty() && lowered == alias);
}

// The order is the order of preference. For "windows" and "x64" it gives windows-x64, windows_x64,
// win-x64, win_x64, win32-x64 and win32_x64, then the same six with x86_64, and last the bare
// windows, win and win32: 15 keys. An arch key without an alias, such as "x86", gives 9.
QList<QString> platformCandidates(const QString &osName, const QString &archKey)
{
    const QList<QString> aliases = osAliases(osName);
    QList<QString> candidates;
    for (const QString &os : aliases) {
        candidates << os + QLatin1Char('-') + archKey << os + QLatin1Char('_') + archKey;
    }
    const QString alias = archAlias(archKey);
    if (!alias.isEmpty()) {
        for (const QString &os : aliases)
            candidates << os + QLatin1Char('-') + alias << os + QLatin1Char('_') + alias;
    }
    candidates << aliases;
    return candidates;
}
