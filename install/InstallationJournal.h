#pragma once

#include <QLockFile>
#include <QString>

#include <optional>

namespace UpdateCore {

// The record of an installation that has begun to change the installation folder. It stays in
// the product's data folder until the new state has been recorded, so that the next check cycle
// can undo or finish an installation that a crash, a kill or a power cut interrupted. The lock
// beside it tells an interrupted installation from one that another Halcyra runs right now.
class InstallationJournal
{
public:
    struct Record {
        QString installPath;
        QString backupPath;         // empty: there was no installation folder to move aside
        QString version;
        QString mainExe;
        bool filesReplaced = false; // the new installation is complete; the state is still old
    };

    InstallationJournal();
    ~InstallationJournal();
    InstallationJournal(const InstallationJournal &) = delete;
    InstallationJournal &operator=(const InstallationJournal &) = delete;

    // True when this object now holds the installation lock, also when it took the lock over
    // from a process that ended without giving it back. Never waits.
    bool lock();

    std::optional<Record> read() const;
    // Replaces the record in one step and flushes it to disk first.
    bool write(const Record &record);
    void remove();

    static QString filePath();

private:
    QLockFile m_lock;
};

} // namespace UpdateCore
