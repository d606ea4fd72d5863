/*
 * Flushes a file through a short-lived read-only descriptor, which is enough for fsync; a link as
 * the last component fails to open.
 */
#include "platform/file_sync.h"

#include "platform/text_conversion.h"

#include <fcntl.h>
#include <unistd.h>

namespace platform {

bool flushFileToDisk(const std::u16string &path)
{
    const int file = ::open(toUtf8(path).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (file < 0)
        return false;
    const bool flushed = ::fsync(file) == 0;
    ::close(file);
    return flushed;
}

} // namespace platform
