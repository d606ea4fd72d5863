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

#ifdef Q_OS_WIN
// The program that shows a toast on Windows (PowerShell) and its arguments for one notice (the
// toast script as -EncodedCommand).
QString toastProgramPath();
QStringList toastArguments(const QString &title, const QString &message);
#endif

// Shows one notice without waiting for it and returns at once; whether a toast appears is not
// followed. Windows: Windows PowerShell, started detached, shows the toast XML. Linux: the session
// bus's org.freedesktop.Notifications gets the title and message as they were sent, in the order
// of the calls.
void showToast(const QString &title, const QString &message);

} // namespace Minstrove
