/*
 * Makes the tie wholly on the child's side, through a kernel setting.
 */
#include "platform/process_lifetime.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace platform {

void endWithParent(long parentProcessId) noexcept
{
    // The signal is set before the parent is compared: a parent that ended earlier triggers none,
    // but getppid then differs.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != static_cast<pid_t>(parentProcessId))
        ::_exit(127);
}

bool bindChildToThisProcess(long)
{
    return true; // the child has tied itself
}

} // namespace platform
