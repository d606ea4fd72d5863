// Toasts on Windows: Windows PowerShell shows the toast through the Windows Runtime classes.

#include "notifier/ToastDisplay.h"

#include "core/DataFolders.h"
#include "core/PowerShellText.h"

#include <QByteArray>
#include <QProcess>

namespace Minstrove {
namespace {

// One line; %1 takes the toast XML and %2 the AppUserModelID, each inside a single-quoted literal.
const char16_t ToastScriptTemplate[] =
    u"$ErrorActionPreference = 'Stop'; "
    u"[Windows.UI.Notifications.ToastNotificationManager, Windows.UI.Notifications, ContentType = WindowsRuntime] > $null; "
    u"[Windows.Data.Xml.Dom.XmlDocument, Windows.Data.Xml.Dom.XmlDocument, ContentType = WindowsRuntime] > $null; "
    u"$xml = New-Object Windows.Data.Xml.Dom.XmlDocument; $xml.LoadXml('%1'); "
    u"$toast = New-Object Windows.UI.Notifications.ToastNotification $xml; "
    u"[Windows.UI.Notifications.ToastNotificationManager]::CreateToastNotifier('%2').Show($toast)";

QString toastScript(const QString &title, const QString &message)
{
    return QString::fromUtf16(ToastScriptTemplate)
        .arg(UpdateCore::powerShellSingleQuotedContent(toastXml(title, message)), toastApplicationId());
}

// What -EncodedCommand takes: the UTF-16LE code units, no byte-order mark, in Base64.
QString encodedCommand(const QString &script)
{
    QByteArray bytes;
    bytes.reserve(script.size() * 2);
    for (const QChar unit : script) {
        bytes.append(char(unit.unicode() & 0xff));
        bytes.append(char(unit.unicode() >> 8));
    }
    return QString::fromLatin1(bytes.toBase64());
}

} // namespace

// Forward slashes stay: Qt's process start makes them native.
QString toastProgramPath()
{
    return UpdateCore::systemRootPath() + QStringLiteral("/System32/WindowsPowerShell/v1.0/powershell.exe");
}

QStringList toastArguments(const QString &title, const QString &message)
{
    return {QStringLiteral("-NoProfile"), QStringLiteral("-ExecutionPolicy"), QStringLiteral("Bypass"),
            QStringLiteral("-EncodedCommand"), encodedCommand(toastScript(title, message))};
}

// Detached, with no working folder and no process id asked for; the start's result is not looked at.
void showToast(const QString &title, const QString &message)
{
    QProcess::startDetached(toastProgramPath(), toastArguments(title, message));
}

} // namespace Minstrove
