// What both backends share: the ownership of a process handle (each backend closes its own).
#include "platform/process.h"

#include <utility>

namespace platform {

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
    if (this != &other) {
        close();
        m_handle = std::exchange(other.m_handle, NoHandle);
        m_processId = std::exchange(other.m_processId, 0);
    }
    return *this;
}

} // namespace platform
