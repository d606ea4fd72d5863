#pragma once

#include <QString>

namespace UpdateCore {

// The one owner of an installation's staging folder: whatever way the installation ends, the
// folder goes when its owner does.
class StagingFolder
{
public:
    explicit StagingFolder(const QString &path);
    ~StagingFolder();
    StagingFolder(const StagingFolder &) = delete;
    StagingFolder &operator=(const StagingFolder &) = delete;

    QString path() const { return m_path; }

    // Removes whatever an earlier, interrupted installation left in the staging root. Only for a
    // caller that holds the installation lock, so that no live installation's folder goes.
    static void removeAbandoned(const QString &stagingRoot);

private:
    QString m_path;
};

} // namespace UpdateCore
