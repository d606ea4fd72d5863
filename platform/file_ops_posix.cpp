/*
 * Moves entries and makes them writable through Linux calls on UTF-8 paths. Both functions look at
 * the entry with lstat first, so a link is judged as itself, and a failed call comes back as
 * false.
 */
#include "platform/file_ops.h"

#include "platform/text_conversion.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

namespace platform {

bool moveReplaceExisting(const std::u16string &source, const std::u16string &target)
{
    const std::string from = toUtf8(source);
    const std::string to = toUtf8(target);
    struct stat status {};
    if (::lstat(from.c_str(), &status) != 0)
        return false;
    // Windows never moves a folder onto an existing entry; rename(2) would replace an empty one.
    const unsigned int flags = S_ISDIR(status.st_mode) ? RENAME_NOREPLACE : 0;
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags) == 0;
}

bool clearFileAttributes(const std::u16string &path)
{
    const std::string file = toUtf8(path);
    struct stat status {};
    if (::lstat(file.c_str(), &status) != 0 || S_ISLNK(status.st_mode))
        return false;
    // Mode 0444 becomes 0644; the mask drops the file type bits that st_mode also carries.
    return ::chmod(file.c_str(), (status.st_mode & 07777) | S_IWUSR) == 0;
}

} // namespace platform
