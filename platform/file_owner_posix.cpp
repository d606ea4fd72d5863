/*
 * Copies the owner and group ids with lstat and lchown, which do not follow a final link; false
 * when either fails.
 */
#include "platform/file_owner.h"

#include "platform/text_conversion.h"

#include <sys/stat.h>
#include <unistd.h>

namespace platform {

bool takeOwnerAndGroupOf(const std::u16string &reference, const std::u16string &path)
{
    struct stat owner {};
    if (::lstat(toUtf8(reference).c_str(), &owner) != 0)
        return false;
    return ::lchown(toUtf8(path).c_str(), owner.st_uid, owner.st_gid) == 0;
}

} // namespace platform
