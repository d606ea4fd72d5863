#pragma once

#include <QString>

namespace UpdateCore {

// Path of the shared update log, computed anew on every call; creates nothing.
QString logFilePath();

// Appends time-stamped lines to the update log that both programs share. A line that cannot be
// written is dropped silently: logging never fails the caller.
class UpdateLogger
{
public:
    UpdateLogger() = delete;

    static QString logFilePath();
    static QString diagnosticLogFilePath();

    static void log(const QString &text);
    // Writes "[manual-diagnostic] <text>" to the update log and then to the diagnostic log.
    static void logDiagnostic(const QString &text);
};

} // namespace UpdateCore
