#include "platform/process_lifetime.h"

#include <windows.h>

namespace platform {
namespace {

// One job for every child of this process. Its handle is never closed by us: the system closes
// it when this process ends, and the job then kills what is left in it.
HANDLE childJob()
{
    static const HANDLE job = [] {
        HANDLE created = ::CreateJobObjectW(nullptr, nullptr);
        if (!created)
            return HANDLE(nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!::SetInformationJobObject(created, JobObjectExtendedLimitInformation, &limits, sizeof(limits))) {
            ::CloseHandle(created);
            return HANDLE(nullptr);
        }
        return created;
    }();
    return job;
}

} // namespace

void endWithParent(long) noexcept
{
}

bool bindChildToThisProcess(long childProcessId)
{
    const HANDLE job = childJob();
    if (!job || childProcessId <= 0)
        return false;
    HANDLE child = ::OpenProcess(PROCESS_SET_QUOTA | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(childProcessId));
    if (!child)
        return false;
    const bool bound = ::AssignProcessToJobObject(job, child) != FALSE;
    ::CloseHandle(child);
    return bound;
}

} // namespace platform
