// Halcyra's entry point: "--service" hands the process to the service manager, anything else runs
// one check cycle and exits.

#include "platform/library_search.h"
#include "platform/service_manager.h"
#include "service/ForceUpdateWorker.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QMutex>
#include <QMutexLocker>
#include <QString>

namespace {

constexpr char16_t ServiceName[] = u"KelvaneHalcyra";
constexpr std::uint32_t AcceptedControls = platform::ServiceAcceptStop | platform::ServiceAcceptShutdown;
constexpr std::uint32_t PendingWaitHintMs = 5000;

// The control handler runs on the main thread, the service main function on the dispatcher's
// service thread: the status record and the application pointer are each guarded by a mutex.
platform::ServiceStatus g_serviceStatus;
platform::ServiceStatusHandle g_serviceStatusHandle = nullptr;
QCoreApplication *g_serviceApplication = nullptr;

QMutex g_serviceStatusMutex;      // guards g_serviceStatus and the reports sent from it
QMutex g_serviceApplicationMutex; // held while the pointer is read, used or cleared

// Fills the record and sends it whole; callers hold g_serviceStatusMutex, so two reports never
// mix their fields and go out in the order the record took them.
void reportServiceStatusLocked(std::uint32_t state, std::uint32_t controlsAccepted, std::uint32_t waitHint)
{
    g_serviceStatus.currentState = state;
    g_serviceStatus.controlsAccepted = controlsAccepted;
    g_serviceStatus.win32ExitCode = 0;
    g_serviceStatus.waitHint = waitHint;
    platform::setServiceStatus(g_serviceStatusHandle, g_serviceStatus);
}

void reportServiceStatus(std::uint32_t state, std::uint32_t controlsAccepted, std::uint32_t waitHint)
{
    QMutexLocker locker(&g_serviceStatusMutex);
    reportServiceStatusLocked(state, controlsAccepted, waitHint);
}

void reportStartPending()
{
    QMutexLocker locker(&g_serviceStatusMutex);
    g_serviceStatus.serviceType = platform::ServiceWin32OwnProcess;
    g_serviceStatus.serviceSpecificExitCode = 0;
    reportServiceStatusLocked(platform::ServiceStartPending, 0, PendingWaitHintMs);
}

// A stop that races the end of the service must not send the state back from stopped.
void reportStopPendingUnlessStopped()
{
    QMutexLocker locker(&g_serviceStatusMutex);
    if (g_serviceStatus.currentState == platform::ServiceStopped)
        return;
    reportServiceStatusLocked(platform::ServiceStopPending, AcceptedControls, PendingWaitHintMs);
}

void publishServiceApplication(QCoreApplication *application)
{
    QMutexLocker locker(&g_serviceApplicationMutex);
    g_serviceApplication = application;
}

// The quit is posted while the lock keeps the application object alive; Qt runs it on the
// service thread.
void queueServiceApplicationQuit()
{
    QMutexLocker locker(&g_serviceApplicationMutex);
    if (g_serviceApplication != nullptr)
        QMetaObject::invokeMethod(g_serviceApplication, &QCoreApplication::quit, Qt::QueuedConnection);
}

void serviceControlHandler(std::uint32_t control)
{
    if (control != platform::ServiceControlStop && control != platform::ServiceControlShutdown)
        return;
    reportStopPendingUnlessStopped();
    queueServiceApplicationQuit();
}

void serviceMain(std::uint32_t, char16_t **)
{
    g_serviceStatusHandle = platform::registerServiceCtrlHandler(ServiceName, serviceControlHandler);
    if (g_serviceStatusHandle == nullptr)
        return;
    reportStartPending();

    int argumentCount = 1;
    char programName[] = "Halcyra";
    char *arguments[] = {programName, nullptr};
    QCoreApplication application(argumentCount, arguments);
    publishServiceApplication(&application);

    ForceUpdateWorker worker;
    worker.setQuitWhenDone(false);
    worker.startCheckTimer();
    worker.queueCheck();
    reportServiceStatus(platform::ServiceRunning, AcceptedControls, 0);

    QCoreApplication::exec();

    worker.stop();
    reportServiceStatus(platform::ServiceStopped, AcceptedControls, 0);
    publishServiceApplication(nullptr);
    // The worker goes first, then the application object.
}

bool hasServiceArgument(int argc, char *argv[])
{
    for (int i = 1; i < argc; ++i) {
        if (QString::fromLocal8Bit(argv[i]) == QLatin1String("--service"))
            return true;
    }
    return false;
}

int runServiceMode()
{
    const platform::ServiceTableEntry serviceTable[] = {
        {ServiceName, serviceMain},
        {nullptr, nullptr},
    };
    platform::startServiceCtrlDispatcher(serviceTable);
    return 0;
}

int runOneShot(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    ForceUpdateWorker worker;
    worker.setQuitWhenDone(true);
    worker.queueCheck();
    return QCoreApplication::exec();
}

} // namespace

int main(int argc, char *argv[])
{
    platform::restrictLibrarySearchPath();
    if (hasServiceArgument(argc, argv))
        return runServiceMode();
    return runOneShot(argc, argv);
}
