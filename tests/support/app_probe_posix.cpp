// Plays the installed application for the process and installer tests: prints "ready" once a close request
// (SIGTERM) would reach it, then lives for a minute.
//   app_probe honour|ignore

#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    if (std::strcmp(argv[1], "ignore") == 0)
        std::signal(SIGTERM, SIG_IGN);
    std::printf("ready\n");
    std::fflush(stdout);
    for (int second = 0; second < 60; ++second)
        ::sleep(1);
    return 0;
}
