/*
 * Opens a file by its UTF-16 path and runs the PE parser over it through a ByteSource built on
 * pread. readFixedFileInfo owns the descriptor: it opens it, takes the size from fstat and closes
 * it after the parse, while FileSource only borrows it. A path that cannot be opened or is no
 * regular file gives nullopt.
 */
#include "platform/version_resource_parser.h"

#include "platform/text_conversion.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// Reads only the parts of the file that the parser asks for.
class FileSource : public detail::ByteSource
{
public:
    FileSource(int fd, std::uint64_t size) : m_fd(fd), m_size(size) {}
    std::uint64_t size() const override { return m_size; }
    bool readAt(std::uint64_t offset, void *out, std::size_t length) const override
    {
        if (offset > m_size || length > m_size - offset)
            return false;
        std::size_t done = 0;
        while (done < length) {
            // pread may deliver less than was asked for, so each turn continues behind the bytes
            // already there.
            const ssize_t got = ::pread(m_fd, static_cast<char *>(out) + done, length - done, static_cast<off_t>(offset + done));
            if (got < 0 && errno == EINTR)
                continue;
            // Zero means that the file ended before the size recorded at opening; retrying would
            // loop forever.
            if (got <= 0)
                return false;
            done += static_cast<std::size_t>(got);
        }
        return true;
    }

private:
    int m_fd;
    std::uint64_t m_size;
};

} // namespace

std::optional<FixedFileInfo> readFixedFileInfo(const std::u16string &path)
{
    // Non-blocking so that a FIFO in place of the executable cannot stall the reader.
    const int fd = ::open(toUtf8(path).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::optional<FixedFileInfo> info;
    struct stat status;
    // fstat asks about the open descriptor, so the file checked is the file read.
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode))
        info = detail::parseFixedFileInfo(FileSource(fd, static_cast<std::uint64_t>(status.st_size)));
    ::close(fd);
    return info;
}

} // namespace platform
