// A service for the dispatcher's contract under the real service manager. Installed with
//   service_probe <record file> <go file>
// it reports start-pending, waits for the go file, reports running, stops on the stop control and
// writes what it saw, one line at a time, into the record file.
#include "platform/service_manager.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

namespace {

constexpr char16_t ServiceName[] = u"KelvaneServiceProbe";
constexpr std::uint32_t StopAndShutdown = platform::ServiceAcceptStop | platform::ServiceAcceptShutdown;

std::string g_recordPath;
std::string g_goPath;
std::thread::id g_dispatcherThread;
platform::ServiceStatusHandle g_handle = nullptr;
std::atomic<bool> g_stopRequested{false};
std::mutex g_recordMutex;

void note(const std::string &line)
{
    const std::lock_guard<std::mutex> lock(g_recordMutex);
    std::ofstream record(g_recordPath, std::ios::app);
    record << line << '\n';
}

const char *threadName()
{
    return std::this_thread::get_id() == g_dispatcherThread ? "the dispatcher thread" : "another thread";
}

void report(std::uint32_t state, std::uint32_t controlsAccepted, std::uint32_t waitHint)
{
    platform::ServiceStatus status;
    status.serviceType = platform::ServiceWin32OwnProcess;
    status.currentState = state;
    status.controlsAccepted = controlsAccepted;
    status.waitHint = waitHint;
    platform::setServiceStatus(g_handle, status);
}

template <typename Condition>
bool waitFor(Condition condition)
{
    for (int i = 0; i < 1500 && !condition(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return condition();
}

void handler(std::uint32_t control)
{
    note("control " + std::to_string(control) + " on " + threadName());
    if (control == platform::ServiceControlStop) {
        report(platform::ServiceStopPending, StopAndShutdown, 5000);
        g_stopRequested = true;
    }
}

void serviceMain(std::uint32_t, char16_t **)
{
    note(std::string("service main on ") + threadName());
    g_handle = platform::registerServiceCtrlHandler(ServiceName, handler);
    if (g_handle == nullptr) {
        note("registration failed");
        return;
    }
    report(platform::ServiceStartPending, 0, 30000);
    note("start pending");
    waitFor([] { return std::ifstream(g_goPath).good(); });
    report(platform::ServiceRunning, StopAndShutdown, 0);
    note("running");
    waitFor([] { return g_stopRequested.load(); });
    report(platform::ServiceStopped, StopAndShutdown, 0);
    note("stopped");
    // Windows' own dispatcher would let main go on from here.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    note("service main returns");
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: service_probe <record file> <go file>\n");
        return 2;
    }
    g_recordPath = argv[1];
    g_goPath = argv[2];
    g_dispatcherThread = std::this_thread::get_id();
    const platform::ServiceTableEntry table[] = {{ServiceName, serviceMain}, {nullptr, nullptr}};
    note(platform::startServiceCtrlDispatcher(table) ? "dispatcher returned" : "dispatcher failed");
    return 0;
}
