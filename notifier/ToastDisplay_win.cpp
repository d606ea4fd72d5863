#include "notifier/ToastDisplay.h"

#include <QByteArray>
#include <QProcess>
#include <QStringList>

// The toast goes through Windows PowerShell and the Windows Runtime toast classes, started detached.
namespace Minstrove {
namespace {

const QString toastScript = QStringLiteral(
    "$ErrorActionPreference = 'Stop'; "
    "[Windows.UI.Notifications.ToastNotificationManager, Windows.UI.Notifications, ContentType = WindowsRuntime] > $null; "
    "[Windows.Data.Xml.Dom.XmlDocument, Windows.Data.Xml.Dom.XmlDocument, ContentType = WindowsRuntime] > $null; "
    "$xml = New-Object Windows.Data.Xml.Dom.XmlDocument; $xml.LoadXml('%1'); "
    "$toast = New-Object Windows.UI.Notifications.ToastNotification $xml; "
    "[Windows.UI.Notifications.ToastNotificationManager]::CreateToastNotifier('%2').Show($toast)");

// Every character that PowerShell reads as a single quote is doubled inside a single-quoted literal.
QString singleQuotedLiteralText(QString text)
{
    for (const QChar quote : {QChar(0x0027), QChar(0x2018), QChar(0x2019), QChar(0x201A), QChar(0x201B)})
        text.replace(quote, QString(2, quote));
    return text;
}

// -EncodedCommand takes Base64 of the script's UTF-16LE code units.
QString encodedCommand(const QString &script)
{
    QByteArray bytes;
    bytes.reserve(script.size() * 2);
    for (const QChar unit : script) {
        bytes.append(char(unit.unicode() & 0xFF));
        bytes.append(char(unit.unicode() >> 8));
    }
    return QString::fromLatin1(bytes.toBase64());
}

QString powerShellPath()
{
    const QString root = qEnvironmentVariable("SystemRoot", QStringLiteral("C:/Windows"));
    return root + QStringLiteral("/System32/WindowsPowerShell/v1.0/powershell.exe");
}

} // namespace

void showToast(const QString &title, const QString &message)
{
    const QString script = toastScript.arg(singleQuotedLiteralText(toastXml(title, message)), toastApplicationId());
    QProcess::startDetached(powerShellPath(), {QStringLiteral("-NoProfile"), QStringLiteral("-ExecutionPolicy"), QStringLiteral("Bypass"),
                                               QStringLiteral("-EncodedCommand"), encodedCommand(script)});
}

} // namespace Minstrove
