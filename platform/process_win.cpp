// Placeholder so that the Windows build links: every call fails until the Win32 backend lands.
#include "platform/process.h"

namespace platform {

std::optional<std::vector<ProcessEntry>> snapshotProcesses() { return std::nullopt; }
ProcessHandle::~ProcessHandle() { close(); }
ProcessHandle::ProcessHandle(ProcessHandle &&other) noexcept : m_handle(other.m_handle), m_processId(other.m_processId) { other.m_handle = -1; }
ProcessHandle &ProcessHandle::operator=(ProcessHandle &&other) noexcept
{
    m_handle = other.m_handle;
    m_processId = other.m_processId;
    other.m_handle = -1;
    return *this;
}
ProcessHandle ProcessHandle::open(long) { return ProcessHandle(); }
std::optional<std::u16string> ProcessHandle::imagePath() const { return std::nullopt; }
bool ProcessHandle::isRunning() const { return false; }
bool ProcessHandle::waitForExit(int) const { return true; }
bool ProcessHandle::requestClose() const { return false; }
bool ProcessHandle::terminate() const { return false; }
void ProcessHandle::close() { m_handle = -1; }

} // namespace platform
