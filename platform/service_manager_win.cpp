// The service manager's dispatcher, control handler registration and status reports. On top of
// the Win32 calls: controls reach the handler on the thread that called the dispatcher (wine calls
// a handler on a thread of its own, so StartServiceCtrlDispatcherW runs on a helper thread and
// every control is handed over), the dispatcher returns only after the service main function has
// (Windows lets StartServiceCtrlDispatcherW return as soon as the service reports stopped), and no
// control reaches a service that has reported stopped.
// A stop while the service does not accept one (start-pending) is refused to its sender with
// ERROR_SERVICE_CANNOT_ACCEPT_CTRL, by the service manager itself and here, so it is never
// silently lost: the sender learns that it has to ask again.

#include "platform/service_manager.h"

#include <windows.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace platform {

struct ServiceStatusHandleTag
{
};

namespace {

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
    bool nativeDispatcherReturned = false;
    std::deque<DWORD> controls;       // handed over to the calling thread
    std::uint64_t controlsQueued = 0; // counts, so that a handing thread knows when its is done
    std::uint64_t controlsDone = 0;
    std::condition_variable changed;

    bool finished() const { return nativeDispatcherReturned && (!serviceMainStarted || serviceMainEnded); }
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

// Runs wherever the service manager's dispatcher calls handlers; returns once the calling thread
// has run the handler, so that the service manager's order of controls holds.
DWORD WINAPI controlEntry(DWORD control, DWORD, LPVOID, LPVOID)
{
    std::unique_lock<std::mutex> lock(dispatcherMutex());
    Dispatcher *dispatcher = g_dispatcher;
    if (dispatcher == nullptr || dispatcher->handler == nullptr)
        return ERROR_CALL_NOT_IMPLEMENTED;
    if (dispatcher->currentState == ServiceStopped)
        return NO_ERROR; // nothing reaches a stopped service
    if (isStopControl(control) && (dispatcher->controlsAccepted & acceptFlagOf(control)) == 0)
        return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    dispatcher->controls.push_back(control);
    const std::uint64_t ticket = ++dispatcher->controlsQueued;
    dispatcher->changed.notify_all();
    dispatcher->changed.wait(lock, [dispatcher, ticket] { return dispatcher->controlsDone >= ticket || dispatcher->finished(); });
    return NO_ERROR;
}

// The calling thread's part: runs the handler for every control handed over until the native
// dispatcher and the service main function have both returned.
void deliverControls(Dispatcher &dispatcher)
{
    std::unique_lock<std::mutex> lock(dispatcherMutex());
    for (;;) {
        dispatcher.changed.wait(lock, [&dispatcher] { return !dispatcher.controls.empty() || dispatcher.finished(); });
        if (dispatcher.controls.empty())
            return;
        const DWORD control = dispatcher.controls.front();
        dispatcher.controls.pop_front();
        const ServiceControlHandler handler = dispatcher.currentState == ServiceStopped ? nullptr : dispatcher.handler;
        if (handler) {
            lock.unlock();
            handler(control);
            lock.lock();
        }
        ++dispatcher.controlsDone;
        dispatcher.changed.notify_all();
    }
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
    bool succeeded = false;
    std::thread nativeDispatcher([&] {
        succeeded = ::StartServiceCtrlDispatcherW(nativeTable) != FALSE;
        std::lock_guard<std::mutex> lock(dispatcherMutex());
        dispatcher.nativeDispatcherReturned = true;
        dispatcher.changed.notify_all();
    });
    deliverControls(dispatcher);
    nativeDispatcher.join();

    std::lock_guard<std::mutex> lock(dispatcherMutex());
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
    return ::SetServiceStatus(g_dispatcher->nativeHandle, &native) != FALSE;
}

} // namespace platform
