#include "service/ForceUpdateWorker.h"

#include "core/UpdateLogger.h"

#include <QCoreApplication>

namespace {

constexpr int CheckIntervalMs = 21600000; // six hours

} // namespace

ForceUpdateWorker::ForceUpdateWorker(QObject *parent)
    : QObject(parent)
{
    connect(&checkTimer, &QTimer::timeout, this, &ForceUpdateWorker::runForceUpdateCheck);
    checkTimer.setInterval(CheckIntervalMs);
}

ForceUpdateWorker::~ForceUpdateWorker() = default;

void ForceUpdateWorker::startCheckTimer()
{
    checkTimer.start();
}

void ForceUpdateWorker::setQuitWhenDone(bool quit)
{
    quitWhenDone = quit;
}

void ForceUpdateWorker::queueCheck()
{
    QTimer::singleShot(0, this, &ForceUpdateWorker::runForceUpdateCheck);
}

void ForceUpdateWorker::stop()
{
    stopRequested = true;
    checkTimer.stop();
}

// A tick that falls into a running cycle (delivered by one of its nested waits) or comes after
// stop() is dropped without a trace.
void ForceUpdateWorker::runForceUpdateCheck()
{
    if (checkInProgress || stopRequested)
        return;
    checkInProgress = true;
    UpdateCore::UpdateLogger::log(QStringLiteral("force update check started"));

    runCheckBody();

    checkInProgress = false;
    if (quitWhenDone)
        QCoreApplication::quit();
}

void ForceUpdateWorker::runCheckBody()
{
}
