#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QString>

// The installed application, played by the test program app_probe (its path in APP_PROBE_PATH)
// under the name a test gives it: "honour" closes on the close request (WM_CLOSE to its visible
// window on Windows, SIGTERM on Linux), "ignore" does not, and on Windows "hidden" has a window
// that is never shown. Each instance ends by itself after a minute.
namespace appprobe {

// Copies the probe to executable (once) and starts it there; true once the close request can
// reach it.
inline bool start(QProcess &process, const QString &executable, const char *closeRequest)
{
    const QString program = QStringLiteral(APP_PROBE_PATH);
    if (!QFile::exists(executable)) {
        if (!QFile::copy(program, executable))
            return false;
        QFile::setPermissions(executable, QFile::permissions(program) | QFile::ExeOwner);
    }
    process.start(executable, {QString::fromLatin1(closeRequest)});
    if (!process.waitForStarted(5000))
        return false;
    // The console of a fresh wine prefix may put more on standard output than the probe writes.
    QDeadlineTimer deadline(10000);
    QByteArray output;
    while (!output.contains("ready\n") && !output.contains("ready\r\n")) {
        if (deadline.hasExpired() || !process.waitForReadyRead(static_cast<int>(deadline.remainingTime())))
            return false;
        output += process.readAllStandardOutput();
    }
    return true;
}

} // namespace appprobe
