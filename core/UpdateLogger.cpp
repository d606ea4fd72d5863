#include "core/UpdateLogger.h"

#include "core/DataFolders.h"
#include "core/PathNormalization.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QStandardPaths>
#include <QStringEncoder>

namespace UpdateCore {
namespace {

QMutex &loggerMutex()
{
    static QMutex mutex;
    return mutex;
}

QByteArray formatLine(const QString &text)
{
    QString line = QDateTime::currentDateTimeUtc().toString(Qt::ISODate) + QStringLiteral(" | ") + text
        + QLatin1Char('\n');
    // The log uses Windows line ends on every platform, as a text-mode write on Windows gives.
    line.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
    // As a UTF-8 text stream writes it: toUtf8() would turn an unpaired surrogate into '?', the
    // encoder writes U+FFFD. The line ends in a line feed, so no surrogate is left held back.
    return QStringEncoder(QStringConverter::Utf8).encode(line);
}

void appendLine(const QString &path, const QString &text)
{
    QDir().mkpath(QFileInfo(path).absolutePath());

    // Unbuffered append: the whole line goes out in one write, so lines of the other program,
    // which appends to the same file without a shared lock, cannot land inside it.
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered))
        return;
    file.write(formatLine(text));
    file.close();
}

} // namespace

QString logFilePath()
{
    return cleanPath(productDataSubfolderPath(QStringLiteral("Logs")) + QStringLiteral("/updater.log"));
}

QString UpdateLogger::logFilePath()
{
    return UpdateCore::logFilePath();
}

QString UpdateLogger::diagnosticLogFilePath()
{
    QString base = QStandardPaths::writableLocation(QStandardPaths::TempLocation);
    if (base.isEmpty())
        base = QDir::tempPath();
    return cleanPath(base + QStringLiteral("/Orvessa/Tamsellin/manual-diagnostic.log"));
}

void UpdateLogger::log(const QString &text)
{
    QMutexLocker locker(&loggerMutex());
    appendLine(UpdateCore::logFilePath(), text);
}

void UpdateLogger::logDiagnostic(const QString &text)
{
    QMutexLocker locker(&loggerMutex());
    const QString line = QStringLiteral("[manual-diagnostic] %1").arg(text);
    appendLine(UpdateCore::logFilePath(), line);
    appendLine(diagnosticLogFilePath(), line);
}

} // namespace UpdateCore
