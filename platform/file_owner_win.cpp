#include "platform/file_owner.h"

namespace platform {

// New files inherit the rights of the folder they are created in.
bool takeOwnerAndGroupOf(const std::u16string &, const std::u16string &)
{
    return true;
}

} // namespace platform
