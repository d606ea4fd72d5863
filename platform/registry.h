#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform::registry {

// The two roots the programs use, both in the 64-bit view.
enum class Root {
    LocalMachine,
    CurrentUser,
};

// Value types with their Windows numbers; any other number is stored and returned unchanged.
enum class ValueType : std::uint32_t {
    None = 0,
    String = 1,
    ExpandString = 2,
    Binary = 3,
    Dword = 4,
    MultiString = 7,
    Qword = 11,
};

enum class Access {
    Read,
    Write,
};

enum class Result {
    Success,
    NotFound,     // key or value missing (a damaged value counts as missing)
    AccessDenied, // the caller may not read or write there
    MoreData,     // the buffer given to queryValue is too small; the size holds what is needed
    Failed,       // anything else
};

const char *resultName(Result result);

// An open registry key. Owns its handle and closes it on destruction.
class Key
{
public:
    Key() = default;
    ~Key();
    Key(Key &&other) noexcept;
    Key &operator=(Key &&other) noexcept;
    Key(const Key &) = delete;
    Key &operator=(const Key &) = delete;

    // Opens an existing key; sub-key components are separated by '\'.
    static Result open(Root root, const std::u16string &subKey, Access access, Key &key);
    // Opens the key for writing, creating it and every missing key on its path.
    static Result create(Root root, const std::u16string &subKey, Key &key);

    bool isOpen() const { return m_handle != NoHandle; }
    void close();

    // The query-size pattern: with data null only *type and *size are filled; with a buffer of
    // *size bytes the value is copied and *size set to its length, or MoreData is returned with
    // *size set to the length needed. Needs read access. type and size may be null.
    Result queryValue(const std::u16string &name, ValueType *type, std::uint8_t *data,
                      std::uint32_t *size) const;
    // Needs write access. Replaces the value whole: readers see the old or the new bytes.
    Result setValue(const std::u16string &name, ValueType type, const std::uint8_t *data,
                    std::uint32_t size);
    Result deleteValue(const std::u16string &name);

private:
    // Wide enough for a descriptor and for a Windows key handle.
    using Handle = std::intptr_t;
    static constexpr Handle NoHandle = -1;

    Key(Handle handle, Access access) : m_handle(handle), m_access(access) {}

    Handle m_handle = NoHandle;
    Access m_access = Access::Read;
};

// Deletes the key with all its values and sub-keys (NotFound when it does not exist).
Result deleteTree(Root root, const std::u16string &subKey);

// The bytes Windows stores for a REG_SZ/REG_EXPAND_SZ text (UTF-16LE with its NUL) and for a
// REG_DWORD (4 bytes, little-endian), and back. A text ends at its first NUL or at the last whole
// character of the data.
std::vector<std::uint8_t> stringValueBytes(const std::u16string &text);
std::u16string stringFromValueBytes(const std::uint8_t *data, std::size_t size);
std::vector<std::uint8_t> dwordValueBytes(std::uint32_t value);

} // namespace platform::registry
