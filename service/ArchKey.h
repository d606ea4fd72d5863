#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// The arch key names the processor a build is for ("x64", "arm64", "x86", or the lower-cased
// processor name as Qt reports it). It is worked out anew on every call.

namespace Security {

// The rule itself, for any processor name as QSysInfo::currentCpuArchitecture() spells it.
QString archKeyForCpuArchitecture(const QString &cpuArchitecture);
QString currentArchKey();
// Candidate keys for "windows" on this processor.
QList<QString> osArchCandidates();

} // namespace Security

namespace UpdateCore {

// Value of the "X-Client-Arch" request header.
QByteArray clientArchHeader();

} // namespace UpdateCore

// Names under which a build for osName may be published ("windows": "windows", "win", "win32").
QList<QString> osAliases(const QString &osName);
// "x86_64" for "x64", "aarch64" for "arm64", empty for any other arch key.
QString archAlias(const QString &archKey);
// Whether text names the processor of archKey, in any letter case, without trimming.
bool archMatches(const QString &text, const QString &archKey);
// Keys under which a build for osName on archKey may be published, most specific first.
QList<QString> platformCandidates(const QString &osName, const QString &archKey);
