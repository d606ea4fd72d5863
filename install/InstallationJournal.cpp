/*
 * Keeps one JSON record of a running installation and a lock file in the product's data folder.
 * The lock belongs to the object, so the holder keeps the same instance alive for as long as it
 * changes the installation. Reading, writing and removing the record do not check the lock: the
 * caller takes it first.
 */
#include "install/InstallationJournal.h"

#include "core/DataFolders.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

namespace UpdateCore {
namespace {

QString lockFilePath()
{
    return productDataPath() + QStringLiteral("/installation.lock");
}

} // namespace

InstallationJournal::InstallationJournal() : m_lock(lockFilePath())
{
    // Only an owner that has ended gives the lock up; a long installation keeps it.
    m_lock.setStaleLockTime(0);
}

InstallationJournal::~InstallationJournal() = default;

QString InstallationJournal::filePath()
{
    return productDataPath() + QStringLiteral("/installation.journal");
}

bool InstallationJournal::lock()
{
    // A QLockFile must not be locked twice by its own holder, so a repeated call is answered here.
    if (m_lock.isLocked())
        return true;
    QDir().mkpath(productDataPath());
    return m_lock.tryLock(0);
}

std::optional<InstallationJournal::Record> InstallationJournal::read() const
{
    QFile file(filePath());
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // Text that does not parse gives an empty object, so the fields below take their defaults and
    // the empty install path rejects it.
    const QJsonObject object = QJsonDocument::fromJson(file.readAll()).object();
    Record record;
    record.installPath = object.value(QStringLiteral("install_path")).toString();
    record.backupPath = object.value(QStringLiteral("backup_path")).toString();
    record.version = object.value(QStringLiteral("version")).toString();
    record.mainExe = object.value(QStringLiteral("main_exe")).toString();
    record.filesReplaced = object.value(QStringLiteral("files_replaced")).toBool();
    // A record without its folder is none: it was never written whole.
    if (record.installPath.isEmpty())
        return std::nullopt;
    return record;
}

bool InstallationJournal::write(const Record &record)
{
    const QJsonObject object{{QStringLiteral("install_path"), record.installPath},
                             {QStringLiteral("backup_path"), record.backupPath},
                             {QStringLiteral("version"), record.version},
                             {QStringLiteral("main_exe"), record.mainExe},
                             {QStringLiteral("files_replaced"), record.filesReplaced}};
    QDir().mkpath(productDataPath());
    // QSaveFile fills a temporary file and renames it in commit(), so an interrupted write leaves
    // the earlier record readable.
    QSaveFile file(filePath());
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(QJsonDocument(object).toJson(QJsonDocument::Compact));
    return file.commit();
}

void InstallationJournal::remove()
{
    QFile::remove(filePath());
}

} // namespace UpdateCore
