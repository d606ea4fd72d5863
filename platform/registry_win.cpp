// The Windows registry in its 64-bit view.

#include "platform/registry.h"

#include "platform/win_text.h"

#include <windows.h>

namespace platform::registry {

namespace {

using win::holdsNul;
using win::wide;

// Anything other than LocalMachine falls through to HKEY_CURRENT_USER. Both are predefined
// handles, so they are never handed to a Key and never closed.
HKEY rootKey(Root root)
{
    return root == Root::LocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
}

// Folds Win32 codes into the results callers branch on. A code not listed here, such as
// ERROR_INVALID_HANDLE, becomes Failed, so a caller needing to tell it apart needs a new case.
Result resultFromStatus(LSTATUS status)
{
    switch (status) {
    case ERROR_SUCCESS:
        return Result::Success;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return Result::NotFound;
    case ERROR_ACCESS_DENIED:
        return Result::AccessDenied;
    case ERROR_MORE_DATA:
        return Result::MoreData;
    default:
        return Result::Failed;
    }
}

HKEY keyOf(std::intptr_t handle)
{
    return reinterpret_cast<HKEY>(handle);
}

// A sub-key made only of separators would name the root itself.
bool namesAKey(const std::u16string &subKey)
{
    // The search gives npos for an empty text as well as for "\\\\", so both are refused, while
    // "\\A" passes because of its "A".
    return subKey.find_first_not_of(u'\\') != std::u16string::npos;
}

} // namespace

Key::~Key() { close(); }

// The source gives up its handle, so that only one Key closes it.
Key::Key(Key &&other) noexcept : m_handle(other.m_handle), m_access(other.m_access) { other.m_handle = NoHandle; }

Key &Key::operator=(Key &&other) noexcept
{
    // Without this test a self-move would close the handle and then keep the closed value.
    if (this != &other) {
        close();
        m_handle = other.m_handle;
        m_access = other.m_access;
        other.m_handle = NoHandle;
    }
    return *this;
}

void Key::close()
{
    if (isOpen())
        ::RegCloseKey(keyOf(m_handle));
    m_handle = NoHandle;
}

Result Key::open(Root root, const std::u16string &subKey, Access access, Key &key)
{
    // The caller's key is closed before anything can fail, so after every error it is closed and
    // no longer refers to its earlier key.
    key.close();
    // Win32 reads a name up to its first NUL, so "A\0B" would open "A".
    if (holdsNul(subKey))
        return Result::Failed;
    // KEY_WOW64_64KEY gives a 32-bit process the 64-bit view; create() asks for the same view, so
    // both see the same keys.
    const REGSAM rights = (access == Access::Read ? KEY_READ : KEY_WRITE) | KEY_WOW64_64KEY;
    HKEY opened = nullptr;
    const Result result = resultFromStatus(::RegOpenKeyExW(rootKey(root), wide(subKey), 0, rights, &opened));
    if (result != Result::Success)
        return result;
    key = Key(reinterpret_cast<Handle>(opened), access);
    return Result::Success;
}

Result Key::create(Root root, const std::u16string &subKey, Key &key)
{
    key.close();
    if (holdsNul(subKey))
        return Result::Failed;
    HKEY created = nullptr;
    const LSTATUS status = ::RegCreateKeyExW(rootKey(root), wide(subKey), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                             KEY_WRITE | KEY_WOW64_64KEY, nullptr, &created, nullptr);
    const Result result = resultFromStatus(status);
    // NotFound is turned into Failed, so a caller of create() never mistakes an error for a key
    // that is merely absent.
    if (result != Result::Success)
        return result == Result::NotFound ? Result::Failed : result;
    key = Key(reinterpret_cast<Handle>(created), Access::Write);
    return Result::Success;
}

Result Key::queryValue(const std::u16string &name, ValueType *type, std::uint8_t *data, std::uint32_t *size) const
{
    if (!isOpen() || holdsNul(name) || (data && !size))
        return Result::Failed;
    DWORD storedType = REG_NONE;
    DWORD length = size ? *size : 0;
    const LSTATUS status = ::RegQueryValueExW(keyOf(m_handle), wide(name), nullptr, &storedType, data,
                                              size ? &length : nullptr);
    const Result result = resultFromStatus(status);
    // MoreData goes on to the outputs: a 4-byte buffer for a 10-byte value gives MoreData with
    // *size = 10, the size to retry with. With null data and a size pointer, Success delivers the
    // needed length.
    if (result != Result::Success && result != Result::MoreData)
        return result;
    if (type)
        *type = static_cast<ValueType>(storedType);
    if (size)
        *size = length;
    return result;
}

Result Key::setValue(const std::u16string &name, ValueType type, const std::uint8_t *data, std::uint32_t size)
{
    // Null data is accepted with size 0, which stores an empty value.
    if (!isOpen() || holdsNul(name) || (size > 0 && !data))
        return Result::Failed;
    return resultFromStatus(
        ::RegSetValueExW(keyOf(m_handle), wide(name), 0, static_cast<DWORD>(type), data, size));
}

Result Key::deleteValue(const std::u16string &name)
{
    if (!isOpen() || holdsNul(name))
        return Result::Failed;
    return resultFromStatus(::RegDeleteValueW(keyOf(m_handle), wide(name)));
}

Result deleteTree(Root root, const std::u16string &subKey)
{
    // An empty sub-key would empty the whole root.
    if (!namesAKey(subKey) || holdsNul(subKey))
        return Result::Failed;
    return resultFromStatus(::RegDeleteTreeW(rootKey(root), wide(subKey)));
}

} // namespace platform::registry
