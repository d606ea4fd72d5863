#pragma once

#include <string>

namespace platform::win {

// The layer's UTF-16 texts as the wide strings that Win32 calls take (wchar_t is 16 bits there).
inline const wchar_t *wide(const std::u16string &text)
{
    return reinterpret_cast<const wchar_t *>(text.c_str());
}

// A Win32 call would end the text at its first NUL and act on another name.
inline bool holdsNul(const std::u16string &text)
{
    return text.find(u'\0') != std::u16string::npos;
}

} // namespace platform::win
