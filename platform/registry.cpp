/*
 * Moves an open key from one owner to another, names results, and converts texts to and from the
 * bytes a value stores, and numbers to them. The bytes are made and read by shifts, low byte
 * first, so they are the same on a host of either byte order.
 */
#include "platform/registry.h"

namespace platform::registry {

Key::~Key() { close(); }

Key::Key(Key &&other) noexcept : m_handle(other.m_handle), m_access(other.m_access) { other.m_handle = NoHandle; }

Key &Key::operator=(Key &&other) noexcept
{
    if (this != &other) {
        close();
        m_handle = other.m_handle;
        m_access = other.m_access;
        other.m_handle = NoHandle;
    }
    return *this;
}

const char *resultName(Result result)
{
    switch (result) {
    case Result::Success:
        return "Success";
    case Result::NotFound:
        return "NotFound";
    case Result::AccessDenied:
        return "AccessDenied";
    case Result::MoreData:
        return "MoreData";
    case Result::Failed:
        return "Failed";
    }
    return "Failed";
}

std::vector<std::uint8_t> stringValueBytes(const std::u16string &text)
{
    std::vector<std::uint8_t> bytes;
    // One extra unit for the NUL: the text "ab" gives 61 00 62 00 00 00.
    bytes.reserve((text.size() + 1) * 2);
    for (char16_t unit : text) {
        bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    bytes.push_back(0);
    bytes.push_back(0);
    return bytes;
}

std::u16string stringFromValueBytes(const std::uint8_t *data, std::size_t size)
{
    std::u16string text;
    // An odd last byte is left out: of 5 bytes, the units at 0 and 2 are read and byte 4 is
    // ignored.
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        const char16_t unit = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        if (unit == 0)
            break;
        text.push_back(unit);
    }
    return text;
}

std::vector<std::uint8_t> dwordValueBytes(std::uint32_t value)
{
    // 0x12345678 becomes 78 56 34 12.
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

} // namespace platform::registry
