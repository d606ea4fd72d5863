// Loads libraries by bare name, before or after restricting the library search path, and prints
// for each "loaded" or "refused".
//   library_probe plain|restricted NAME...

#include "platform/library_search.h"

#include "support/WindowsApi.h"

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char **argv)
{
    if (argc < 3)
        return 2;
    if (std::strcmp(argv[1], "restricted") == 0)
        platform::restrictLibrarySearchPath();
    // The loader's own error box would wait for a click that never comes.
    ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    for (int i = 2; i < argc; ++i) {
        const std::string name = argv[i];
        const std::wstring wideName(name.begin(), name.end());
        HMODULE library = ::LoadLibraryW(wideName.c_str());
        std::printf("%s %s\n", name.c_str(), library ? "loaded" : "refused");
        if (library)
            ::FreeLibrary(library);
    }
    return 0;
}
