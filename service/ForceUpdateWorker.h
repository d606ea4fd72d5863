#pragma once

#include "service/SecurityManager.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>

namespace UpdateCore {
struct InstallationState;
}
struct AppManifest;

// Runs Halcyra's check cycles, one at a time, on the thread of the event loop: once right after
// start and then on every tick of its six-hour timer.
class ForceUpdateWorker : public QObject
{
    Q_OBJECT

public:
    explicit ForceUpdateWorker(QObject *parent = nullptr);
    ~ForceUpdateWorker() override;

    // Service mode: the ticks are counted from this moment, not from the end of a cycle.
    void startCheckTimer();
    // One-shot run: every finished cycle asks the application to quit.
    void setQuitWhenDone(bool quit);
    // Queues one cycle for as soon as the event loop runs.
    void queueCheck();

public Q_SLOTS:
    void stop();

private Q_SLOTS:
    void runForceUpdateCheck();

private:
    // Everything a cycle does between its first log line and its finish; it has no early exit
    // past the finish.
    void runCheckBody();
    // The second half of a cycle, once the installed version is below the build's minimum.
    void runUpdate(UpdateCore::InstallationState &state, const AppManifest &manifest);
    // Undoes or finishes an installation that an earlier run left unfinished, before the state is read.
    static void finishInterruptedInstallation();

    // The manifest from the built-in address: up to four attempts, transient failures retried.
    // On success the body (possibly empty) and the address it finally came from; on failure empty
    // bytes and the error text of the last reply. A body longer than the validator accepts is read
    // only a little past its limit. Reads none of the worker's state.
    QByteArray downloadManifest(QString *finalUrl, QString *error);
    // One notice to Minstrove; one that cannot be delivered is logged and never stops the cycle.
    static void sendNotification(const QString &type, const QString &title, const QString &message);

    friend class ForceUpdateWorkerTestPeer;

    QTimer checkTimer;
    bool checkInProgress = false;
    bool stopRequested = false;
    bool quitWhenDone = false;
    Security::SecurityManager securityManager;
};
