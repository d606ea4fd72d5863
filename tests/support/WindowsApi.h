#pragma once

// <windows.h> for the Windows side of the test helpers, without its min and max macros.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
