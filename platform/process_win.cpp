/*
 * Lists the running processes and holds one of them open to be watched, asked to close or ended.
 * An id is turned into a handle by open, and the later calls work on that handle: it is signalled
 * once the process has ended, so a wait of zero length tells whether it still runs. An empty
 * handle counts as an ended process: it is not running, and waiting for it succeeds at once.
 */
#include "platform/process.h"

#include "platform/process_image_win.h"

#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <utility>

namespace platform {
namespace {

HANDLE handleOf(std::intptr_t handle)
{
    return reinterpret_cast<HANDLE>(handle);
}

// The rights the installer needs, fewer when the process grants less; without SYNCHRONIZE it
// cannot even be waited for and counts as unreachable.
HANDLE openProcess(DWORD processId)
{
    // OpenProcess grants all the rights asked for or none, so the widest set comes first. A
    // process opened without PROCESS_TERMINATE can still be waited for, but terminate returns
    // false for it.
    const DWORD wanted[] = {
        SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION,
        SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION,
        SYNCHRONIZE,
    };
    for (DWORD rights : wanted) {
        if (HANDLE process = ::OpenProcess(rights, FALSE, processId))
            return process;
    }
    return nullptr;
}

struct CloseRequest {
    DWORD processId = 0;
    bool posted = false;
};

BOOL CALLBACK closeWindowOfProcess(HWND window, LPARAM context)
{
    auto *request = reinterpret_cast<CloseRequest *>(context);
    DWORD owner = 0;
    ::GetWindowThreadProcessId(window, &owner);
    if (owner != 0 && owner == request->processId && ::IsWindowVisible(window)) {
        // Posting only queues the message, so a hung program cannot block the caller; true means
        // that some window was asked, not that it will close.
        if (::PostMessageW(window, WM_CLOSE, 0, 0))
            request->posted = true;
    }
    return TRUE; // every window is visited
}

} // namespace

std::optional<std::vector<ProcessEntry>> snapshotProcesses()
{
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return std::nullopt;
    std::vector<ProcessEntry> entries;
    PROCESSENTRY32W entry = {};
    // Process32FirstW fails unless the structure's size is set beforehand.
    entry.dwSize = sizeof(entry);
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
        // The names come from the system's record of the image, never from the process itself;
        // id 0, the idle process, runs no program.
        std::u16string name(reinterpret_cast<const char16_t *>(entry.szExeFile));
        if (entry.th32ProcessID != 0 && !name.empty())
            entries.push_back({static_cast<long>(entry.th32ProcessID), std::move(name)});
    }
    ::CloseHandle(snapshot);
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
    // Moving onto itself would otherwise close the handle being kept.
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
        ::CloseHandle(handleOf(m_handle));
    m_handle = NoHandle;
}

ProcessHandle ProcessHandle::open(long processId)
{
    if (processId <= 0)
        return {};
    HANDLE process = openProcess(static_cast<DWORD>(processId));
    if (!process)
        return {};
    return ProcessHandle(reinterpret_cast<Handle>(process), processId);
}

std::optional<std::u16string> ProcessHandle::imagePath() const
{
    if (!isRunning())
        return std::nullopt;
    std::optional<std::u16string> path = win::imagePathOfProcess(handleOf(m_handle));
    // The process may have ended during the lookup; a path is returned only if it was still
    // running afterwards.
    if (!isRunning())
        return std::nullopt;
    return path;
}

bool ProcessHandle::isRunning() const
{
    return isValid() && ::WaitForSingleObject(handleOf(m_handle), 0) == WAIT_TIMEOUT;
}

bool ProcessHandle::waitForExit(int timeoutMs) const
{
    // A negative timeout becomes 0, since -1 cast to DWORD would be INFINITE and wait for ever.
    return !isValid()
        || ::WaitForSingleObject(handleOf(m_handle), static_cast<DWORD>(std::max(timeoutMs, 0))) != WAIT_TIMEOUT;
}

// The open handle keeps the id from being reused, so the windows found by id are this process's.
bool ProcessHandle::requestClose() const
{
    if (!isRunning())
        return false;
    CloseRequest request;
    request.processId = static_cast<DWORD>(m_processId);
    ::EnumWindows(closeWindowOfProcess, reinterpret_cast<LPARAM>(&request));
    return request.posted;
}

bool ProcessHandle::terminate() const
{
    // TerminateProcess only starts the ending and returns; waitForExit tells when the process is
    // gone.
    return isRunning() && ::TerminateProcess(handleOf(m_handle), 0) != 0;
}

} // namespace platform
