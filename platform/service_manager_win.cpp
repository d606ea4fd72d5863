// The service manager's dispatcher, control handler registration and status reports. On top of
// the Win32 calls: the dispatcher returns only after the service main function has (Windows lets
// StartServiceCtrlDispatcherW return as soon as the service reports stopped), no control reaches
// a service that has reported stopped, and a stop that comes while the service does not accept
// one is held until it does.

#include "platform/service_manager.h"

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

namespace platform {

struct ServiceStatusHandleTag
{
};

namespace {

// The service manager gives a control handler 30 s; a held stop waits for less.
constexpr auto kHeldStopWait = std::chrono::seconds(20);

struct Dispatcher
{
    ServiceStatusHandleTag handle;
    std::u16string serviceName;
    ServiceMainFunction serviceMain = nullptr;

    // Guarded by dispatcherMutex().
    ServiceControlHandler handler = nullptr;
    SERVICE_STATUS_HANDLE nativeHandle = nullptr;
    std::uint32_t currentState = 0;
    std::uint32_t controlsAccepted = 0;
    bool serviceMainStarted = false;
    bool serviceMainEnded = false;
    std::condition_variable changed; // state reports and the end of the service main function
};

std::mutex &dispatcherMutex()
{
    static std::mutex mutex;
    return mutex;
}

Dispatcher *g_dispatcher = nullptr; // guarded by dispatcherMutex()

bool isStopControl(DWORD control)
{
    return control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN;
}

std::uint32_t acceptFlagOf(DWORD control)
{
    return control == SERVICE_CONTROL_SHUTDOWN ? ServiceAcceptShutdown : ServiceAcceptStop;
}

// Runs on the dispatcher's thread, the one that called StartServiceCtrlDispatcherW.
DWORD WINAPI controlEntry(DWORD control, DWORD, LPVOID, LPVOID)
{
    ServiceControlHandler handler = nullptr;
    {
        std::unique_lock<std::mutex> lock(dispatcherMutex());
        Dispatcher *dispatcher = g_dispatcher;
        if (dispatcher == nullptr || dispatcher->handler == nullptr)
            return ERROR_CALL_NOT_IMPLEMENTED;
        if (isStopControl(control)) {
            const std::uint32_t flag = acceptFlagOf(control);
            dispatcher->changed.wait_for(lock, kHeldStopWait, [dispatcher, flag] {
                return dispatcher->currentState == ServiceStopped || (dispatcher->controlsAccepted & flag) != 0;
            });
            if ((dispatcher->controlsAccepted & flag) == 0 && dispatcher->currentState != ServiceStopped)
                return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
        }
        if (dispatcher->currentState == ServiceStopped)
            return NO_ERROR; // nothing reaches a stopped service
        handler = dispatcher->handler;
    }
    handler(control);
    return NO_ERROR;
}

// Runs on the thread that the service manager's dispatcher creates for the service.
void WINAPI serviceMainEntry(DWORD argumentCount, LPWSTR *arguments)
{
    ServiceMainFunction serviceMain = nullptr;
    {
        std::lock_guard<std::mutex> lock(dispatcherMutex());
        if (g_dispatcher == nullptr)
            return;
        g_dispatcher->serviceMainStarted = true;
        serviceMain = g_dispatcher->serviceMain;
    }
    serviceMain(argumentCount, reinterpret_cast<char16_t **>(arguments));
    std::lock_guard<std::mutex> lock(dispatcherMutex());
    g_dispatcher->serviceMainEnded = true;
    g_dispatcher->changed.notify_all();
}

} // namespace

bool startServiceCtrlDispatcher(const ServiceTableEntry *table)
{
    if (table == nullptr || table[0].serviceName == nullptr || table[0].serviceMain == nullptr)
        return false;
    Dispatcher dispatcher;
    dispatcher.serviceName = table[0].serviceName;
    dispatcher.serviceMain = table[0].serviceMain;
    {
        std::lock_guard<std::mutex> lock(dispatcherMutex());
        if (g_dispatcher != nullptr)
            return false;
        g_dispatcher = &dispatcher;
    }

    std::u16string name = dispatcher.serviceName;
    SERVICE_TABLE_ENTRYW nativeTable[] = {
        {reinterpret_cast<LPWSTR>(name.data()), serviceMainEntry},
        {nullptr, nullptr},
    };
    const bool succeeded = ::StartServiceCtrlDispatcherW(nativeTable) != FALSE;

    std::unique_lock<std::mutex> lock(dispatcherMutex());
    dispatcher.changed.wait(lock, [&dispatcher] { return !dispatcher.serviceMainStarted || dispatcher.serviceMainEnded; });
    g_dispatcher = nullptr;
    return succeeded;
}

ServiceStatusHandle registerServiceCtrlHandler(const char16_t *serviceName, ServiceControlHandler handler)
{
    std::lock_guard<std::mutex> lock(dispatcherMutex());
    // An own-process service's name is not checked by the service manager: it is checked here.
    if (g_dispatcher == nullptr || serviceName == nullptr || handler == nullptr
        || g_dispatcher->serviceName != serviceName) {
        return nullptr;
    }
    const SERVICE_STATUS_HANDLE nativeHandle =
        ::RegisterServiceCtrlHandlerExW(reinterpret_cast<LPCWSTR>(serviceName), controlEntry, nullptr);
    if (nativeHandle == nullptr)
        return nullptr;
    g_dispatcher->nativeHandle = nativeHandle;
    g_dispatcher->handler = handler;
    return &g_dispatcher->handle;
}

bool setServiceStatus(ServiceStatusHandle handle, const ServiceStatus &status)
{
    std::lock_guard<std::mutex> lock(dispatcherMutex());
    if (g_dispatcher == nullptr || handle != &g_dispatcher->handle || g_dispatcher->nativeHandle == nullptr)
        return false;
    SERVICE_STATUS native{};
    native.dwServiceType = status.serviceType;
    native.dwCurrentState = status.currentState;
    native.dwControlsAccepted = status.controlsAccepted;
    native.dwWin32ExitCode = status.win32ExitCode;
    native.dwServiceSpecificExitCode = status.serviceSpecificExitCode;
    native.dwCheckPoint = status.checkPoint;
    native.dwWaitHint = status.waitHint;
    // Recorded and sent under one lock, so that the handler's view and the service manager's
    // agree on the order of the reports.
    g_dispatcher->currentState = status.currentState;
    g_dispatcher->controlsAccepted = status.controlsAccepted;
    const bool sent = ::SetServiceStatus(g_dispatcher->nativeHandle, &native) != FALSE;
    g_dispatcher->changed.notify_all();
    return sent;
}

} // namespace platform
