#pragma once

#include <QString>

namespace Minstrove {

// The identity under which the notifier's toasts are shown.
QString toastApplicationId();

// Replaces &, <, >, " and ' by their XML entities (the ampersand first).
QString xmlEscape(QString text);

// The toast XML of one notice: two text elements, title and message, escaped.
QString toastXml(const QString &title, const QString &message);

// Shows one notice without waiting for it and returns at once; whether a toast appears is not
// followed. Windows: Windows PowerShell, started detached, shows the toast XML. Linux: the session
// bus's org.freedesktop.Notifications gets the title and message as they were sent, in the order
// of the calls.
void showToast(const QString &title, const QString &message);

} // namespace Minstrove
