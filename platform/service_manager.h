#pragma once

#include <cstdint>

namespace platform {

// The service host's side of the service manager: a control dispatcher that runs the service main
// function on its own thread, a control handler registration and status reports. The values are
// the service manager's own, so that service code reads the same on every backend.

constexpr std::uint32_t ServiceWin32OwnProcess = 0x10;

constexpr std::uint32_t ServiceStopped = 1;
constexpr std::uint32_t ServiceStartPending = 2;
constexpr std::uint32_t ServiceStopPending = 3;
constexpr std::uint32_t ServiceRunning = 4;
constexpr std::uint32_t ServiceContinuePending = 5;
constexpr std::uint32_t ServicePausePending = 6;
constexpr std::uint32_t ServicePaused = 7;

constexpr std::uint32_t ServiceAcceptStop = 0x1;
constexpr std::uint32_t ServiceAcceptPauseContinue = 0x2;
constexpr std::uint32_t ServiceAcceptShutdown = 0x4;

constexpr std::uint32_t ServiceControlStop = 1;
constexpr std::uint32_t ServiceControlPause = 2;
constexpr std::uint32_t ServiceControlContinue = 3;
constexpr std::uint32_t ServiceControlInterrogate = 4;
constexpr std::uint32_t ServiceControlShutdown = 5;

struct ServiceStatus
{
    std::uint32_t serviceType = 0;
    std::uint32_t currentState = 0;
    std::uint32_t controlsAccepted = 0;
    std::uint32_t win32ExitCode = 0;
    std::uint32_t serviceSpecificExitCode = 0;
    std::uint32_t checkPoint = 0;
    std::uint32_t waitHint = 0;
};

using ServiceMainFunction = void (*)(std::uint32_t argumentCount, char16_t **arguments);
using ServiceControlHandler = void (*)(std::uint32_t control);

struct ServiceTableEntry
{
    const char16_t *serviceName;
    ServiceMainFunction serviceMain;
};

// Names a running service towards the service manager. It owns nothing and is never closed; it
// stays valid until the dispatcher returns.
struct ServiceStatusHandleTag;
using ServiceStatusHandle = ServiceStatusHandleTag *;

// Connects to the service manager and runs the first service of the table (terminated by an entry
// of two nulls) on a new thread; delivers controls to its handler on the calling thread and returns
// when the service main function has returned. Fails at once when the process was not started by
// the service manager or a dispatcher already runs.
bool startServiceCtrlDispatcher(const ServiceTableEntry *table);

// Registers the control handler of a service of the running dispatcher; null outside a dispatcher
// or for a name that is not in its table.
ServiceStatusHandle registerServiceCtrlHandler(const char16_t *serviceName,
                                               ServiceControlHandler handler);

// Tells the service manager the service's state. Callers serialise their own reports.
bool setServiceStatus(ServiceStatusHandle handle, const ServiceStatus &status);

} // namespace platform
