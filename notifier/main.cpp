#include "notifier/MinstroveServer.h"
#include "platform/library_search.h"

#include <QCoreApplication>
#include <QDir>
#include <QLockFile>
#include <QStandardPaths>

namespace {

QString lockFolderPath()
{
    QString base = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    if (base.isEmpty())
        base = QDir::tempPath();
    return QDir(base).filePath(QStringLiteral("Kelvane"));
}

} // namespace

// Minstrove: one instance per user account, serving the notifier pipe of its session until the
// session ends.
int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    const QString lockFolder = lockFolderPath();
    QDir().mkpath(lockFolder);
    QLockFile lock(QDir(lockFolder).filePath(QStringLiteral("Minstrove.lock")));
    if (!lock.tryLock(0))
        return 0;

    platform::restrictLibrarySearchPath();
    MinstroveServer server;
    return application.exec();
}
