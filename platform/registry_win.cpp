// Placeholder so that the Windows build links: every call fails until the Win32 backend lands.
#include "platform/registry.h"

namespace platform::registry {

Key::~Key() { close(); }
Key::Key(Key &&other) noexcept : m_handle(other.m_handle), m_access(other.m_access) { other.m_handle = -1; }
Key &Key::operator=(Key &&other) noexcept
{
    m_handle = other.m_handle;
    m_access = other.m_access;
    other.m_handle = -1;
    return *this;
}
Result Key::open(Root, const std::u16string &, Access, Key &) { return Result::Failed; }
Result Key::create(Root, const std::u16string &, Key &) { return Result::Failed; }
void Key::close() { m_handle = -1; }
Result Key::queryValue(const std::u16string &, ValueType *, std::uint8_t *, std::uint32_t *) const { return Result::Failed; }
Result Key::setValue(const std::u16string &, ValueType, const std::uint8_t *, std::uint32_t) { return Result::Failed; }
Result Key::deleteValue(const std::u16string &) { return Result::Failed; }
Result deleteTree(Root, const std::u16string &) { return Result::Failed; }

} // namespace platform::registry
