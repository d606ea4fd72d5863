/*
 * Finds a process's executable path by reading the target of its exe link under /proc.
 */
#include "platform/process_image.h"

#include "platform/text_conversion.h"

#include <unistd.h>

#include <climits>
#include <string>

namespace platform {

std::optional<std::u16string> processImagePath(long processId)
{
    if (processId <= 0)
        return std::nullopt;
    const std::string link = "/proc/" + std::to_string(processId) + "/exe";
    char target[PATH_MAX];
    const ssize_t length = ::readlink(link.c_str(), target, sizeof(target));
    // readlink adds no terminator and does not report a cut, so a result that fills all PATH_MAX
    // bytes may be incomplete and is refused.
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof(target))
        return std::nullopt;
    return fromUtf8(std::string(target, static_cast<std::size_t>(length)));
}

} // namespace platform
