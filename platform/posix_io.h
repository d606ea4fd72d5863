#pragma once

// Small helpers that the POSIX backends share; not part of the layer's interface.

#include <cerrno>
#include <cstddef>
#include <unistd.h>

namespace platform {
namespace posix {

// Owns one file descriptor and closes it.
class FileDescriptor
{
public:
    explicit FileDescriptor(int fd = -1) : m_fd(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    int release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void reset(int fd = -1)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd;
};

// The errno values that callers act on: missing, refused, and anything else. Result is the
// backend's own result type, with the members NotFound, AccessDenied and Failed.
template <typename Result>
Result resultFromErrno(int error)
{
    switch (error) {
    case ENOENT:
    case ENOTDIR:
        return Result::NotFound;
    case EACCES:
    case EPERM:
    case EROFS:
        return Result::AccessDenied;
    default:
        return Result::Failed;
    }
}

// Writes all bytes, resuming after partial writes and interrupted calls.
inline bool writeAll(int fd, const void *data, std::size_t size)
{
    const char *bytes = static_cast<const char *>(data);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t written = ::write(fd, bytes + done, size - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        done += static_cast<std::size_t>(written);
    }
    return true;
}

} // namespace posix
} // namespace platform
