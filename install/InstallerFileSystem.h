#pragma once

#include <QString>
#include <QtGlobal>

namespace UpdateCore {

// The folder under ProgramData that holds one staging folder per installation; not created here.
QString stagingDirectoryPath();

// The folder operations of the installation engine. None of them logs; an error text, where there
// is one, is written only on failure and only when the pointer is not null.
namespace InstallerFileSystem {

// The current UTC time as 17 digits (yyyyMMddHHmmsszzz).
QString uniqueStamp();

// Absolute against the current folder, '/' separators, cleaned; empty stays empty. Unlike the
// installation state's rule it neither trims nor keeps a relative path.
QString normalizePath(const QString &path);

// True for folders that must never be replaced: a root, the Desktop, home and temporary folders,
// SystemRoot, ProgramFiles, ProgramFiles(x86) and USERPROFILE (any letter case).
bool isDangerousInstallRoot(const QString &path);

// True when the volume of the install path (or of its nearest existing ancestor) has room for
// requiredBytes plus 64 MiB, or when that cannot be told.
bool ensureInstallLocationHasSpace(const QString &installPath, qint64 requiredBytes, QString *errorOut);

// Moves a folder; true when it was moved or the source does not exist. Never replaces a folder.
bool renameDirectory(const QString &source, const QString &target);

// Deletes a file even when it is read-only.
bool removeFileForce(const QString &path);

// Copies the source tree into the target folder, replacing files of the same relative path.
bool copyDirectoryContents(const QString &source, const QString &target, QString *errorOut);

// Removes a folder and everything in it without following links; true when it is gone.
bool removeDirectoryRecursivelySafe(const QString &path);

} // namespace InstallerFileSystem
} // namespace UpdateCore
