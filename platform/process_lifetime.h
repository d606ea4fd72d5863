#pragma once

namespace platform {

// Ties a child process to the life of this one, so that a helper never goes on working for a
// caller that has ended, however it ended (a crash or a kill included). One of the two calls
// makes the tie on each system; the other does nothing there.

// In the child, between fork and exec (POSIX: the parent-death signal, SIGKILL). The signal
// comes when the thread that started the child ends. A parent that ended before the tie was made
// ends the child at once. Only async-signal-safe calls.
void endWithParent(long parentProcessId) noexcept;

// In the parent, once the child runs (Windows: a job object that kills its processes when its
// last handle closes; this process holds that handle until it ends). False when the tie could
// not be made.
bool bindChildToThisProcess(long childProcessId);

} // namespace platform
