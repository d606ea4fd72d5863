// Plays the installed application for the process and installer tests: a visible top-level window that closes
// on WM_CLOSE or ignores it, or a window never shown; prints "ready" once the window is there, and
// ends after a minute.
//   app_probe honour|ignore|hidden

#include "support/WindowsApi.h"

#include <cstdio>
#include <cstring>

namespace {

bool g_ignoreClose = false;

LRESULT CALLBACK windowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_CLOSE:
        if (g_ignoreClose)
            return 0;
        ::DestroyWindow(window);
        return 0;
    case WM_DESTROY:
        ::PostQuitMessage(0);
        return 0;
    case WM_TIMER:
        ::PostQuitMessage(0);
        return 0;
    default:
        return ::DefWindowProcW(window, message, wParam, lParam);
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    g_ignoreClose = std::strcmp(argv[1], "ignore") == 0;

    WNDCLASSW windowClass = {};
    windowClass.lpfnWndProc = windowProcedure;
    windowClass.hInstance = ::GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"KelvaneAppProbe";
    if (!::RegisterClassW(&windowClass)) {
        std::fprintf(stderr, "no window class: error %lu\n", ::GetLastError());
        return 1;
    }
    HWND window = ::CreateWindowExW(0, windowClass.lpszClassName, L"Kelvane", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                    CW_USEDEFAULT, 320, 200, nullptr, nullptr, windowClass.hInstance, nullptr);
    if (!window) {
        std::fprintf(stderr, "no window: error %lu\n", ::GetLastError());
        return 1;
    }
    if (std::strcmp(argv[1], "hidden") != 0) {
        ::ShowWindow(window, SW_SHOW);
        ::UpdateWindow(window);
    }
    ::SetTimer(window, 1, 60000, nullptr);
    std::printf("ready\n");
    std::fflush(stdout);

    MSG message;
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
    return 0;
}
