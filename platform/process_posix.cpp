/*
 * Lists processes from /proc and controls single ones through pidfds. The snapshot works by bare
 * ids, so an entry may be out of date once it is returned, while a handle holds a descriptor that
 * stays with one process. Liveness, waiting and signals go through that descriptor. The image path
 * can only be looked up by id, so imagePath checks liveness on both sides of the lookup.
 */
#include "platform/process.h"

#include "platform/process_image.h"
#include "platform/text_conversion.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

namespace platform {
namespace {

// Called through syscall(2): the C library's declarations lack C linkage for C++ callers.
int openProcessFd(pid_t processId)
{
    return static_cast<int>(::syscall(SYS_pidfd_open, processId, 0));
}

bool sendSignal(int handle, int signal)
{
    return ::syscall(SYS_pidfd_send_signal, handle, signal, nullptr, 0) == 0;
}

long processIdFromName(const char *name)
{
    // Only a name that is wholly a decimal number counts: "123" gives 123, while "self" and "12a"
    // give 0, which the snapshot skips.
    if (*name < '1' || *name > '9')
        return 0;
    char *end = nullptr;
    const long id = std::strtol(name, &end, 10);
    return *end == '\0' ? id : 0;
}

std::u16string lastComponent(const std::u16string &path)
{
    const std::size_t slash = path.find_last_of(u'/');
    return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

bool pollForExit(int handle, int timeoutMs)
{
    pollfd entry{handle, POLLIN, 0};
    for (;;) {
        const int ready = ::poll(&entry, 1, timeoutMs);
        // A pidfd becomes readable when its process ends, so a positive count means ended and 0
        // means the time ran out first.
        if (ready >= 0)
            return ready > 0;
        if (errno != EINTR)
            return true;
    }
}

} // namespace

std::optional<std::vector<ProcessEntry>> snapshotProcesses()
{
    DIR *proc = ::opendir("/proc");
    if (!proc)
        return std::nullopt;
    std::vector<ProcessEntry> entries;
    while (const dirent *entry = ::readdir(proc)) {
        const long id = processIdFromName(entry->d_name);
        if (id <= 0)
            continue;
        // Only the executable names the process: its command name and command line are its own
        // choice, so a process whose executable may not be read stays out.
        const std::optional<std::u16string> image = processImagePath(id);
        if (!image)
            continue;
        std::u16string name = lastComponent(*image);
        if (!name.empty())
            entries.push_back({id, std::move(name)});
    }
    ::closedir(proc);
    // readdir promises no order, so the id order that callers rely on is made here.
    std::sort(entries.begin(), entries.end(),
              [](const ProcessEntry &a, const ProcessEntry &b) { return a.processId < b.processId; });
    return entries;
}

ProcessHandle::~ProcessHandle()
{
    close();
}

ProcessHandle::ProcessHandle(ProcessHandle &&other) noexcept
    : m_handle(std::exchange(other.m_handle, NoHandle)), m_processId(std::exchange(other.m_processId, 0))
{
}

ProcessHandle &ProcessHandle::operator=(ProcessHandle &&other) noexcept
{
    // Without this check a self-move would close the descriptor and leave the handle empty.
    if (this != &other) {
        close();
        m_handle = std::exchange(other.m_handle, NoHandle);
        m_processId = std::exchange(other.m_processId, 0);
    }
    return *this;
}

void ProcessHandle::close()
{
    if (isValid())
        ::close(static_cast<int>(m_handle));
    // Marked empty so that a later close cannot hit a descriptor number since given to something
    // else.
    m_handle = NoHandle;
}

ProcessHandle ProcessHandle::open(long processId)
{
    if (processId <= 0)
        return {};
    const int handle = openProcessFd(static_cast<pid_t>(processId));
    if (handle < 0)
        return {};
    return ProcessHandle(handle, processId);
}

std::optional<std::u16string> ProcessHandle::imagePath() const
{
    if (!isRunning())
        return std::nullopt;
    std::optional<std::u16string> path = processImagePath(m_processId);
    // Still running afterwards: the id named this process all along, not a successor.
    if (!isRunning())
        return std::nullopt;
    return path;
}

bool ProcessHandle::isRunning() const
{
    return isValid() && !pollForExit(static_cast<int>(m_handle), 0);
}

bool ProcessHandle::waitForExit(int timeoutMs) const
{
    // Negative timeouts are raised to 0, because poll would take them as a wait without limit.
    return !isValid() || pollForExit(static_cast<int>(m_handle), std::max(timeoutMs, 0));
}

bool ProcessHandle::requestClose() const
{
    // A process can handle or ignore SIGTERM, so true does not mean it will end; waitForExit tells
    // whether it did.
    return isValid() && sendSignal(static_cast<int>(m_handle), SIGTERM);
}

bool ProcessHandle::terminate() const
{
    return isValid() && sendSignal(static_cast<int>(m_handle), SIGKILL);
}

} // namespace platform
