// Plays a process of its own for the process tests. Prints one line per outcome.
//   process_probe: takes a process snapshot (so that a test can take it under another account)
//       and prints each entry as the process id, a tab and the executable's file name
//   process_probe child tied|untied: starts `sleep 60` as its child, tied to its own life or not,
//       prints the child's process id and waits to be killed
#include "platform/process.h"
#include "platform/process_lifetime.h"
#include "platform/text_conversion.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

int printSnapshot()
{
    const auto snapshot = platform::snapshotProcesses();
    if (!snapshot)
        return 1;
    for (const platform::ProcessEntry &entry : *snapshot)
        std::printf("%ld\t%s\n", entry.processId, platform::toUtf8(entry.exeFileName).c_str());
    return 0;
}

int startChild(bool tied)
{
    const long parent = static_cast<long>(::getpid());
    const pid_t child = ::fork();
    if (child < 0)
        return 1;
    if (child == 0) {
        if (tied)
            platform::endWithParent(parent);
        ::execl("/bin/sleep", "sleep", "60", static_cast<char *>(nullptr));
        ::_exit(127);
    }
    if (!platform::bindChildToThisProcess(static_cast<long>(child)))
        return 1;
    std::printf("%ld\n", static_cast<long>(child));
    std::fflush(stdout);
    for (;;)
        ::pause();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && std::strcmp(argv[1], "child") == 0)
        return startChild(std::strcmp(argv[2], "tied") == 0);
    return printSnapshot();
}
