// Toasts on Linux: notify-send under SystemRoot stands in for PowerShell's toast script.

#include "notifier/ToastDisplay.h"

#include "core/DataFolders.h"

namespace Minstrove {

QString toastProgramPath()
{
    return UpdateCore::systemRootPath() + QStringLiteral("/bin/notify-send");
}

QStringList toastArguments(const QString &title, const QString &message)
{
    return {QStringLiteral("-a"), toastApplicationId(), QStringLiteral("--"), title, message};
}

} // namespace Minstrove
