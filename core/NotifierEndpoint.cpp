#include "core/NotifierEndpoint.h"

#include "core/DataFolders.h"
#include "core/PathNormalization.h"

namespace UpdateCore {

QString quistorBinariesRootPath()
{
    QString base = qEnvironmentVariable("CommonProgramFiles");
    if (base.isEmpty())
        base = programFilesPath();
    return cleanPath(base + QStringLiteral("/Orvessa/Kelvane/UpdaterQuistor"));
}

QString notifierPipeName(quint32 sessionId)
{
    return QStringLiteral("\\\\.\\pipe\\%1.%2").arg(QStringLiteral("Kelvane.Minstrove"), QString::number(sessionId));
}

QString programExecutableName(const QString &baseName)
{
#ifdef Q_OS_WIN
    return baseName + QStringLiteral(".exe");
#else
    return baseName;
#endif
}

} // namespace UpdateCore
