// Service manager stand-in on systemd's notify protocol (Type=notify): the process counts as
// started by the service manager when NOTIFY_SOCKET names a socket; status reports become notify
// datagrams, and SIGTERM becomes the stop control.

#include "platform/service_manager.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform {

// Has no content because only its address counts: the handle given to service code is the address
// of the dispatcher's member.
struct ServiceStatusHandleTag
{
};

namespace {

// Bytes written to the dispatcher's wake-up pipe.
constexpr char WakeSignal = 's';
// No branch in waitForWakeUp() looks for this byte. It only ends the poll, so that the dispatcher
// thread checks again whether a held stop can be delivered.
constexpr char WakeStatus = 'r';
constexpr char WakeServiceEnded = 'e';

// Lives on the stack of startServiceCtrlDispatcher() and is reached by other threads through
// g_dispatcher. The name and the socket are filled in before that pointer is set and stay
// unchanged afterwards.
struct Dispatcher
{
    ServiceStatusHandleTag handle;
    std::u16string serviceName;
    std::string notifySocket;

    // Guarded by dispatcherMutex().
    ServiceControlHandler handler = nullptr;
    std::uint32_t currentState = 0;
    std::uint32_t controlsAccepted = 0;
    // One flag, not a counter: several SIGTERMs that arrive before delivery become a single stop
    // control.
    bool stopRequested = false;
};

std::mutex &dispatcherMutex()
{
    static std::mutex mutex;
    return mutex;
}

Dispatcher *g_dispatcher = nullptr; // guarded by dispatcherMutex()
// Atomic instead of mutex-guarded, because the signal handler reads it and must not take a lock.
// -1 means that there is no pipe to write to.
std::atomic<int> g_wakeWriteFd{-1};

void wake(char reason)
{
    const int fd = g_wakeWriteFd.load();
    if (fd >= 0) {
        ssize_t written;
        do {
            written = ::write(fd, &reason, 1);
        } while (written < 0 && errno == EINTR);
    }
}

// Only async-signal-safe work here: the dispatcher thread does the rest.
extern "C" void onTerminateSignal(int)
{
    // The signal can interrupt a thread between a failed call and its look at errno, and the write
    // below could change that value.
    const int savedErrno = errno;
    const int fd = g_wakeWriteFd.load();
    if (fd >= 0) {
        const char reason = WakeSignal;
        (void)!::write(fd, &reason, 1);
    }
    errno = savedErrno;
}

// Both ends are non-blocking: the reader can drain the pipe until it is empty without hanging, and
// the signal handler cannot get stuck in its write. O_CLOEXEC keeps the ends out of programs the
// service executes.
class WakePipe
{
public:
    WakePipe()
    {
        if (::pipe2(m_fds, O_CLOEXEC | O_NONBLOCK) != 0)
            m_fds[0] = m_fds[1] = -1;
    }
    ~WakePipe()
    {
        for (int fd : m_fds) {
            if (fd >= 0)
                ::close(fd);
        }
    }
    WakePipe(const WakePipe &) = delete;
    WakePipe &operator=(const WakePipe &) = delete;

    bool isValid() const { return m_fds[0] >= 0; }
    int readFd() const { return m_fds[0]; }
    int writeFd() const { return m_fds[1]; }

private:
    int m_fds[2];
};

// Installs the SIGTERM handler for the dispatcher's lifetime and puts the previous one back.
class TerminateSignalRoute
{
public:
    TerminateSignalRoute()
    {
        struct sigaction action = {};
        action.sa_handler = onTerminateSignal;
        sigemptyset(&action.sa_mask);
        // Restarts many of the service's own system calls that SIGTERM interrupts. poll() is not
        // among them, which waitForWakeUp() allows for.
        action.sa_flags = SA_RESTART;
        m_installed = ::sigaction(SIGTERM, &action, &m_previous) == 0;
    }
    ~TerminateSignalRoute()
    {
        // Without a successful install m_previous is still zeroed, and restoring it would replace
        // the process's real SIGTERM action.
        if (m_installed)
            ::sigaction(SIGTERM, &m_previous, nullptr);
    }
    TerminateSignalRoute(const TerminateSignalRoute &) = delete;
    TerminateSignalRoute &operator=(const TerminateSignalRoute &) = delete;

    bool isInstalled() const { return m_installed; }

private:
    struct sigaction m_previous = {};
    bool m_installed = false;
};

class DatagramSocket
{
public:
    DatagramSocket() : m_fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
    ~DatagramSocket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    DatagramSocket(const DatagramSocket &) = delete;
    DatagramSocket &operator=(const DatagramSocket &) = delete;

    int fd() const { return m_fd; }

private:
    int m_fd;
};

// One datagram to the socket that NOTIFY_SOCKET named; a leading '@' names the abstract namespace.
bool sendNotifyMessage(const std::string &socketName, const std::string &message)
{
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // One byte of sun_path is kept back for the terminating NUL, which the zeroed address already
    // supplies.
    if (socketName.empty() || socketName.size() > sizeof(address.sun_path) - 1)
        return false;
    std::memcpy(address.sun_path, socketName.data(), socketName.size());
    if (address.sun_path[0] == '@')
        address.sun_path[0] = '\0';
    // The length decides which socket is meant. With sun_path at offset 2, "@abc" gives 2 + 4 = 6
    // and no terminator, since in an abstract name a trailing NUL would count as part of the name.
    // The path "/run/n" gives 2 + 6 + 1 = 9.
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketName.size());
    if (address.sun_path[0] != '\0')
        ++length; // the path's terminating NUL

    DatagramSocket socket;
    if (socket.fd() < 0)
        return false;
    ssize_t sent;
    do {
        sent = ::sendto(socket.fd(), message.data(), message.size(), MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr *>(&address), length);
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(message.size());
}

// The hint is in milliseconds and the field in microseconds. The value is widened before
// multiplying: 5,000,000 ms becomes 5,000,000,000, which no longer fits 32 bits. A hint of 0 adds
// no field, leaving the manager's timeout as it is.
std::string timeoutExtension(std::uint32_t waitHintMs)
{
    if (waitHintMs == 0)
        return std::string();
    return "\nEXTEND_TIMEOUT_USEC=" + std::to_string(static_cast<std::uint64_t>(waitHintMs) * 1000);
}

// Builds newline-separated assignments. READY=1 goes out only with the running state, so systemd
// regards the start as complete only then. A state without a case gives an empty text, which
// setServiceStatus() does not send and reports as false.
std::string notifyMessageFor(const ServiceStatus &status)
{
    switch (status.currentState) {
    case ServiceStartPending:
        return "STATUS=start pending" + timeoutExtension(status.waitHint);
    case ServiceRunning:
        return "READY=1\nSTATUS=running";
    case ServiceStopPending:
        return "STOPPING=1\nSTATUS=stop pending" + timeoutExtension(status.waitHint);
    case ServiceStopped:
        if (status.win32ExitCode != 0) {
            return "STATUS=stopped, exit code " + std::to_string(status.win32ExitCode) + ", service exit code "
                + std::to_string(status.serviceSpecificExitCode);
        }
        return "STATUS=stopped";
    case ServiceContinuePending:
        return "STATUS=continue pending" + timeoutExtension(status.waitHint);
    case ServicePausePending:
        return "STATUS=pause pending" + timeoutExtension(status.waitHint);
    case ServicePaused:
        return "STATUS=paused";
    default:
        return std::string();
    }
}

// Reads guarded fields without locking, so the caller must hold dispatcherMutex().
bool acceptsStop(const Dispatcher &dispatcher)
{
    return dispatcher.handler != nullptr && dispatcher.currentState != ServiceStopped
        && (dispatcher.controlsAccepted & ServiceAcceptStop) != 0;
}

// A stop that arrives while the service does not accept one (still starting) waits until it does;
// once the service has stopped, it is dropped.
void deliverPendingStop(Dispatcher &dispatcher)
{
    ServiceControlHandler handler = nullptr;
    {
        std::lock_guard<std::mutex> lock(dispatcherMutex());
        if (dispatcher.currentState == ServiceStopped)
            dispatcher.stopRequested = false;
        if (!dispatcher.stopRequested || !acceptsStop(dispatcher))
            return;
        dispatcher.stopRequested = false;
        // The handler is copied under the lock but called after its release. A handler that
        // reports its new state through setServiceStatus() takes the same non-recursive mutex and
        // would otherwise deadlock.
        handler = dispatcher.handler;
    }
    handler(ServiceControlStop);
}

// Returns true when the service thread has ended.
bool waitForWakeUp(Dispatcher &dispatcher, int wakeReadFd)
{
    pollfd entry = {wakeReadFd, POLLIN, 0};
    // Waits without a time limit. If SIGTERM interrupts the poll on this thread, the result is
    // false, but the handler's byte is already in the pipe and the next poll returns at once.
    if (::poll(&entry, 1, -1) < 0)
        return false;
    bool serviceEnded = false;
    char reasons[64];
    ssize_t count;
    // Drains every queued byte, so one pass may cover several reasons: "sr" records a stop and
    // returns false, while "se" also returns true, and the caller then ends its loop without
    // delivering that stop.
    while ((count = ::read(wakeReadFd, reasons, sizeof reasons)) > 0) {
        for (ssize_t i = 0; i < count; ++i) {
            if (reasons[i] == WakeSignal) {
                std::lock_guard<std::mutex> lock(dispatcherMutex());
                dispatcher.stopRequested = true;
            } else if (reasons[i] == WakeServiceEnded) {
                serviceEnded = true;
            }
        }
    }
    return serviceEnded;
}

std::string notifySocketFromEnvironment()
{
    const char *value = std::getenv("NOTIFY_SOCKET");
    return value ? std::string(value) : std::string();
}

} // namespace

// Setup runs in a fixed order: the dispatcher is published, then the pipe's write end, then the
// signal handler, and last the service thread. Teardown goes the other way, with the pipe itself
// closed on return, after nothing refers to it any more.
bool startServiceCtrlDispatcher(const ServiceTableEntry *table)
{
    if (table == nullptr || table[0].serviceName == nullptr || table[0].serviceMain == nullptr)
        return false;
    Dispatcher dispatcher;
    dispatcher.notifySocket = notifySocketFromEnvironment();
    if (dispatcher.notifySocket.empty())
        return false;
    dispatcher.serviceName = table[0].serviceName;

    WakePipe wakePipe;
    if (!wakePipe.isValid())
        return false;
    {
        std::lock_guard<std::mutex> lock(dispatcherMutex());
        // A second dispatcher is refused here, before it can touch the first one's wake-up
        // descriptor or signal handler.
        if (g_dispatcher != nullptr)
            return false;
        g_dispatcher = &dispatcher;
    }
    g_wakeWriteFd.store(wakePipe.writeFd());

    bool succeeded = false;
    {
        TerminateSignalRoute signalRoute;
        if (signalRoute.isInstalled()) {
            // A writable copy, because the service main function takes non-const text. It receives
            // the name as its only argument, and the array outlives the thread because of the join
            // below.
            std::u16string argument = dispatcher.serviceName;
            char16_t *arguments[] = {argument.data(), nullptr};
            const ServiceMainFunction serviceMain = table[0].serviceMain;
            std::thread serviceThread([serviceMain, &arguments] {
                serviceMain(1, arguments);
                wake(WakeServiceEnded);
            });
            bool serviceEnded = false;
            while (!serviceEnded) {
                serviceEnded = waitForWakeUp(dispatcher, wakePipe.readFd());
                if (!serviceEnded)
                    deliverPendingStop(dispatcher);
            }
            // The ended byte is written from the service thread itself, so the thread may still be
            // finishing. Joining it keeps the pipe and the arguments alive until it is gone.
            serviceThread.join();
            succeeded = true;
        }
    }

    // Withdrawn before wakePipe closes the descriptor, whose number the process could then reuse
    // for an unrelated file.
    g_wakeWriteFd.store(-1);
    std::lock_guard<std::mutex> lock(dispatcherMutex());
    g_dispatcher = nullptr;
    return succeeded;
}

ServiceStatusHandle registerServiceCtrlHandler(const char16_t *serviceName,
                                               ServiceControlHandler handler)
{
    std::lock_guard<std::mutex> lock(dispatcherMutex());
    if (g_dispatcher == nullptr || serviceName == nullptr || handler == nullptr
        || g_dispatcher->serviceName != serviceName) {
        return nullptr;
    }
    // No wake-up is needed here: a stop also requires ServiceAcceptStop, which arrives through
    // setServiceStatus(), and that call wakes the dispatcher. A later registration replaces the
    // handler.
    g_dispatcher->handler = handler;
    return &g_dispatcher->handle;
}

bool setServiceStatus(ServiceStatusHandle handle, const ServiceStatus &status)
{
    std::string socketName;
    {
        std::lock_guard<std::mutex> lock(dispatcherMutex());
        if (g_dispatcher == nullptr || handle != &g_dispatcher->handle)
            return false;
        // Recorded before sending and kept even if the send fails, because stop delivery depends
        // on the service's state and not on whether the manager heard of it.
        g_dispatcher->currentState = status.currentState;
        g_dispatcher->controlsAccepted = status.controlsAccepted;
        // Copied so that the send happens outside the lock and a slow socket does not hold up the
        // dispatcher.
        socketName = g_dispatcher->notifySocket;
    }
    const std::string message = notifyMessageFor(status);
    const bool sent = !message.empty() && sendNotifyMessage(socketName, message);
    wake(WakeStatus); // a held stop may be deliverable now
    return sent;
}

} // namespace platform
