/*
 * Does the file work for replacing an installation: path normalisation, the check for folders that
 * must stay, the free space test, and moving, copying and deleting trees. The functions share no
 * state, and normalizePath gives the form in which paths are compared. Copying and recursive
 * deletion stop at the first failure and leave what is done so far, so undoing a half-finished
 * change is up to the caller.
 */
#include "install/InstallerFileSystem.h"

#include "core/DataFolders.h"
#include "core/ErrorText.h"
#include "core/PathNormalization.h"
#include "platform/file_ops.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QStandardPaths>
#include <QStorageInfo>
#include <QStringList>

namespace UpdateCore {

QString stagingDirectoryPath()
{
    return productDataSubfolderPath(QStringLiteral("Staging"));
}

namespace InstallerFileSystem {
namespace {

constexpr quint64 SpaceMarginBytes = 67108864; // 64 MiB

QStringList protectedFolders()
{
    QStringList folders{
        QStandardPaths::writableLocation(QStandardPaths::DesktopLocation),
        QStandardPaths::writableLocation(QStandardPaths::HomeLocation),
        QStandardPaths::writableLocation(QStandardPaths::TempLocation),
        systemRootPath(),
        programFilesPath(),
        qEnvironmentVariable("ProgramFiles(x86)"),
        qEnvironmentVariable("USERPROFILE"),
    };
    // Both sides of the later comparison go through normalizePath, so differing separators do not
    // hide a match; an unset variable stays empty and is skipped there.
    for (QString &folder : folders)
        folder = normalizePath(folder);
    return folders;
}

// The install path itself when it exists, else its nearest existing ancestor (or the topmost
// path tried when none exists).
QString nearestExistingFolder(const QString &installPath)
{
    const QString probe = cleanPath(installPath.trimmed());
    if (probe.isEmpty())
        return {};
    const QFileInfo probeInfo(probe);
    // With only /opt present, /opt/a/b/app starts at /opt/a/b and climbs over /opt/a to /opt. The
    // folder to be created need not exist for its volume to be found.
    QString current = probeInfo.exists() ? probeInfo.absoluteFilePath() : probeInfo.absolutePath();
    if (current.isEmpty())
        current = probeInfo.absoluteFilePath();
    while (!current.isEmpty() && !QFileInfo::exists(current)) {
        // absolutePath() of a root is the root itself, so an absent drive would loop for ever
        // without the comparison with current.
        const QString parent = QFileInfo(current).absolutePath();
        if (parent.isEmpty() || parent == current)
            break;
        current = parent;
    }
    return current;
}

QString formattedSize(quint64 bytes)
{
    return QLocale().formattedDataSize(static_cast<qint64>(bytes), 2, QLocale::DataSizeIecFormat);
}

} // namespace

QString uniqueStamp()
{
    return QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMddHHmmsszzz"));
}

QString normalizePath(const QString &path)
{
    if (path.isEmpty())
        return {};
    // Backslashes are separators first, so that a Windows-style path is made absolute as a path.
    QString slashed = path;
    slashed.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return cleanPath(QFileInfo(slashed).absoluteFilePath());
}

bool isDangerousInstallRoot(const QString &path)
{
    const QString normalized = normalizePath(path);
    if (normalized.isEmpty() || QDir(normalized).isRoot())
        return true;
    const QStringList folders = protectedFolders();
    for (const QString &folder : folders) {
        // Only the folder itself is refused: a subfolder of the home folder, for instance, is
        // still accepted.
        if (!folder.isEmpty() && normalized.compare(folder, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

bool ensureInstallLocationHasSpace(const QString &installPath, qint64 requiredBytes, QString *errorOut)
{
    const QString folder = nearestExistingFolder(installPath);
    if (folder.isEmpty())
        return true;
    const QStorageInfo volume(folder);
    if (!volume.isValid() || !volume.isReady())
        return true;
    // A negative size counts as 0 before the cast, which would otherwise turn -1 into a huge
    // number. A package of 100 MiB needs 164 MiB free, and exactly 164 MiB is enough.
    const quint64 needed = static_cast<quint64>(qMax<qint64>(requiredBytes, 0)) + SpaceMarginBytes;
    const quint64 available = static_cast<quint64>(volume.bytesAvailable());
    if (available >= needed)
        return true;
    setError(errorOut,
             QStringLiteral("There is not enough free space in the selected install location.\n\n"
                            "Folder: %1\nAvailable: %2\nNeeded: %3\n\n"
                            "Free up space or choose another install folder and try again.")
                 .arg(QDir::toNativeSeparators(installPath), formattedSize(available), formattedSize(needed)));
    return false;
}

bool renameDirectory(const QString &source, const QString &target)
{
    // A missing source counts as success, so true does not prove that the target exists.
    if (!QFileInfo::exists(source))
        return true;
    if (platform::moveReplaceExisting(QDir::toNativeSeparators(source).toStdU16String(),
                                      QDir::toNativeSeparators(target).toStdU16String()))
        return true;
    // Second attempt through Qt. Both names are taken inside the source's parent, so it fits a
    // target beside the source, as backups are.
    const QFileInfo sourceInfo(source);
    return QDir(sourceInfo.absolutePath()).rename(sourceInfo.fileName(), QFileInfo(target).fileName());
}

bool removeFileForce(const QString &path)
{
    // A read-only file cannot be deleted on Windows, so the attributes go first.
    platform::clearFileAttributes(QDir::toNativeSeparators(path).toStdU16String());
    // Permissions of a link would land on its target, which may lie outside the tree.
    if (!QFileInfo(path).isSymLink()) {
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                        | QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup
                                        | QFile::ReadOther | QFile::WriteOther | QFile::ExeOther);
    }
    return QFile::remove(path);
}

bool copyDirectoryContents(const QString &source, const QString &target, QString *errorOut)
{
    const QDir sourceDir(source);
    const QDir targetDir(target);
    QDirIterator it(source, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo entry = it.fileInfo();
        const QString targetPath = targetDir.filePath(sourceDir.relativeFilePath(entry.absoluteFilePath()));
        if (!entry.isDir() || entry.isSymLink()) {
            // The parent is made here too, so the copy does not depend on the iterator giving a
            // folder before its files.
            QDir().mkpath(QFileInfo(targetPath).absolutePath());
            const QFileInfo existing(targetPath);
            // QFile::copy never overwrites, so an existing entry is removed first. exists()
            // follows links and is false for a dangling one, hence the extra isSymLink().
            if ((existing.exists() || existing.isSymLink()) && !removeFileForce(targetPath)) {
                setError(errorOut, QStringLiteral("Failed to replace file: %1").arg(targetPath));
                return false;
            }
            if (!QFile::copy(entry.absoluteFilePath(), targetPath)) {
                setError(errorOut, QStringLiteral("Failed to copy file from %1 to %2")
                                       .arg(entry.absoluteFilePath(), targetPath));
                return false;
            }
        } else if (!QDir().mkpath(targetPath)) {
            setError(errorOut, QStringLiteral("Failed to create directory: %1").arg(targetPath));
            return false;
        }
    }
    return true;
}

bool removeDirectoryRecursivelySafe(const QString &path)
{
    const QDir folder(path);
    if (!folder.exists())
        return true;
    const QFileInfoList entries =
        folder.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
    for (const QFileInfo &entry : entries) {
        // isDir() is also true for a link to a folder; such an entry is deleted as a file, since
        // recursing would empty the folder it points to.
        const bool removed = (!entry.isDir() || entry.isSymLink())
                                 ? removeFileForce(entry.absoluteFilePath())
                                 : removeDirectoryRecursivelySafe(entry.absoluteFilePath());
        if (!removed)
            return false;
    }
    // rmdir takes only an empty folder; the second test accepts one that has vanished by other
    // means.
    return QDir().rmdir(path) || !QDir(path).exists();
}

} // namespace InstallerFileSystem
} // namespace UpdateCore
