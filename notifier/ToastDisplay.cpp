/*
 * Builds the toast XML of a notice, with both texts escaped.
 */
#include "notifier/ToastDisplay.h"

namespace Minstrove {

QString toastApplicationId()
{
    return QStringLiteral("Orvessa.Kelvane.Minstrove");
}

QString xmlEscape(QString text)
{
    // Has to run first, or it would escape the ampersands that the other replacements insert.
    text.replace(QLatin1Char('&'), QStringLiteral("&amp;"));
    text.replace(QLatin1Char('<'), QStringLiteral("&lt;"));
    text.replace(QLatin1Char('>'), QStringLiteral("&gt;"));
    text.replace(QLatin1Char('"'), QStringLiteral("&quot;"));
    text.replace(QLatin1Char('\''), QStringLiteral("&apos;"));
    return text;
}

QString toastXml(const QString &title, const QString &message)
{
    // The two-argument arg fills both places in one pass, so a %2 inside the title stays text.
    return QStringLiteral("<toast><visual><binding template='ToastGeneric'><text>%1</text><text>%2</text></binding></visual></toast>")
        .arg(xmlEscape(title), xmlEscape(message));
}

} // namespace Minstrove
