#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// One entry of a process snapshot: its id and the file name of the executable it runs.
struct ProcessEntry {
    long processId = 0;
    std::u16string exeFileName;
};

// All processes running a program now, in id order, each named by its executable; a process
// whose executable cannot be told is left out rather than named by anything it could choose
// itself. Nothing when the process list cannot be read.
std::optional<std::vector<ProcessEntry>> snapshotProcesses();

// An open reference to one process. It keeps naming that very process after it has ended, so
// an id freed and reused by another process is never acted on. Closes itself on destruction.
class ProcessHandle
{
public:
    ProcessHandle() = default;
    ~ProcessHandle();
    ProcessHandle(ProcessHandle &&other) noexcept;
    ProcessHandle &operator=(ProcessHandle &&other) noexcept;
    ProcessHandle(const ProcessHandle &) = delete;
    ProcessHandle &operator=(const ProcessHandle &) = delete;

    // An invalid handle when no such process exists or it may not be reached.
    static ProcessHandle open(long processId);

    bool isValid() const { return m_handle != NoHandle; }
    long processId() const { return m_processId; }

    // Full path of the executable of this very process; nothing when it cannot be read or the
    // process has ended.
    std::optional<std::u16string> imagePath() const;

    // False once the process has ended (an invalid handle counts as ended).
    bool isRunning() const;
    // Waits up to timeoutMs (0 or more) for the end; true when the process has ended.
    bool waitForExit(int timeoutMs) const;

    // Asks the process to close as its windows would be asked; true when the request was sent.
    bool requestClose() const;
    // Ends the process at once; true when the request was sent.
    bool terminate() const;

private:
    // Wide enough for a descriptor and for a Windows process handle.
    using Handle = std::intptr_t;
    static constexpr Handle NoHandle = -1;

    ProcessHandle(Handle handle, long processId) : m_handle(handle), m_processId(processId) {}
    void close();

    Handle m_handle = NoHandle;
    long m_processId = 0;
};

} // namespace platform
