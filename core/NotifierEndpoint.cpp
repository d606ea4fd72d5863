/*
 * Works out the pipe name and the executable path by which two programs find and recognise each
 * other. For a check, one path is built from the installation state or the default folder and the
 * other from the peer's image; both are normalised, so that isExpectedExecutable can compare plain
 * text.
 */
#include "core/NotifierEndpoint.h"

#include "core/DataFolders.h"
#include "core/InstallRegistry.h"
#include "core/PathNormalization.h"
#include "platform/session.h"

#include <QDir>

namespace UpdateCore {
namespace {

constexpr std::size_t ImagePathBufferUnits = 260;

} // namespace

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

std::optional<quint32> ownSessionId()
{
    std::uint32_t session = platform::session::NoSession;
    if (!platform::session::processIdToSessionId(platform::session::currentProcessId(), &session)
        || session == platform::session::NoSession)
        return std::nullopt;
    return session;
}

QString expectedPeerExecutablePath(const QString &baseName)
{
    // Reading the state may also store a newer installed version in the registry.
    QString root = InstallRegistry::readInstallationState().updaterHome;
    if (root.isEmpty())
        root = quistorBinariesRootPath();
    return normalizePath(QDir(root).filePath(programExecutableName(baseName)));
}

QString peerImagePath(const std::optional<std::u16string> &image)
{
    // The closing NUL takes one of the 260 units: a path of 259 fits, one of 260 does not.
    if (!image || image->size() >= ImagePathBufferUnits)
        return QString();
    return normalizePath(QString::fromStdU16String(*image));
}

bool isExpectedExecutable(const QString &expectedPath, const QString &imagePath)
{
#ifdef Q_OS_WIN
    constexpr Qt::CaseSensitivity fileSystemRule = Qt::CaseInsensitive;
#else
    constexpr Qt::CaseSensitivity fileSystemRule = Qt::CaseSensitive;
#endif
    // An unknown image arrives as an empty path and cannot equal an expected path that is not
    // empty.
    return !expectedPath.isEmpty() && expectedPath.compare(imagePath, fileSystemRule) == 0;
}

} // namespace UpdateCore
