#pragma once

#include <QString>
#include <QStringList>

namespace Minstrove {

// The identity under which the notifier's toasts are shown.
QString toastApplicationId();

// Replaces &, <, >, " and ' by their XML entities (the ampersand first).
QString xmlEscape(QString text);

// The toast XML of one notice: two text elements, title and message, escaped.
QString toastXml(const QString &title, const QString &message);

// The program that shows a toast, and its arguments for one notice. On Windows: PowerShell with
// the toast script as -EncodedCommand. On Linux: notify-send, the title and message as plain
// arguments after "--", so no text of a notice is ever read as an option.
QString toastProgramPath();
QStringList toastArguments(const QString &title, const QString &message);

// Starts the toast program detached and returns at once; whether a toast appears is not followed.
void showToast(const QString &title, const QString &message);

} // namespace Minstrove
