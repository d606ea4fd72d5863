/*
 * Gets the version numbers through the Windows version API instead of parsing the file itself. The
 * calls build on each other: the size query sizes the buffer, the second call fills it, and
 * VerQueryValueW finds the fixed record inside it. Any step that fails gives nullopt.
 */
#include "platform/version_resource.h"

#include "platform/win_text.h"

#include <windows.h>

#include <vector>

namespace platform {

std::optional<FixedFileInfo> readFixedFileInfo(const std::u16string &path)
{
    if (path.empty() || win::holdsNul(path))
        return std::nullopt;
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(win::wide(path), &ignored);
    if (size == 0)
        return std::nullopt;
    std::vector<std::uint8_t> block(size);
    if (!::GetFileVersionInfoW(win::wide(path), 0, size, block.data()))
        return std::nullopt;
    // Will point into block, so block must live until the fields have been copied.
    void *record = nullptr;
    UINT length = 0;
    // The key "\\" asks for the root of the block, which is the VS_FIXEDFILEINFO.
    if (!::VerQueryValueW(block.data(), L"\\", &record, &length) || !record || length < sizeof(VS_FIXEDFILEINFO))
        return std::nullopt;
    const auto *fixed = static_cast<const VS_FIXEDFILEINFO *>(record);
    // A block cut short in the file reads as zeros past its end, without the record's signature.
    if (fixed->dwSignature != 0xFEEF04BD)
        return std::nullopt;
    FixedFileInfo info;
    info.fileVersionMS = fixed->dwFileVersionMS;
    info.fileVersionLS = fixed->dwFileVersionLS;
    info.productVersionMS = fixed->dwProductVersionMS;
    info.productVersionLS = fixed->dwProductVersionLS;
    return info;
}

} // namespace platform
