/*
 * Deletes a staging folder when its owning object is destroyed, and clears the leftovers of
 * earlier runs from the staging root.
 */
#include "install/StagingFolder.h"

#include "install/InstallerFileSystem.h"

#include <QDir>
#include <QFileInfo>

namespace UpdateCore {

StagingFolder::StagingFolder(const QString &path) : m_path(path) {}

StagingFolder::~StagingFolder()
{
    InstallerFileSystem::removeDirectoryRecursivelySafe(m_path);
}

void StagingFolder::removeAbandoned(const QString &stagingRoot)
{
    const QFileInfoList entries = QDir(stagingRoot).entryInfoList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
    for (const QFileInfo &entry : entries) {
        // A link to a folder also reports isDir, so links take the other branch and the recursive
        // removal never starts from one.
        if (entry.isDir() && !entry.isSymLink())
            InstallerFileSystem::removeDirectoryRecursivelySafe(entry.absoluteFilePath());
        else
            InstallerFileSystem::removeFileForce(entry.absoluteFilePath());
    }
}

} // namespace UpdateCore
