// Takes a process snapshot in a process of its own, so that a test can take it under another
// account. Prints one line per entry: the process id, a tab and the executable's file name.
#include "platform/process.h"
#include "platform/text_conversion.h"

#include <cstdio>

int main()
{
    const auto snapshot = platform::snapshotProcesses();
    if (!snapshot)
        return 1;
    for (const platform::ProcessEntry &entry : *snapshot)
        std::printf("%ld\t%s\n", entry.processId, platform::toUtf8(entry.exeFileName).c_str());
    return 0;
}
