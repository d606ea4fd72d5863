/*
 * Finds the fixed version numbers in a PE image by reading at computed offsets through a
 * ByteSource, without any Windows call. parseFixedFileInfo runs the steps in order:
 * readImageHeaders fills an Image with the sections and the resource directory,
 * versionResourceData walks the resource tree to the version block, and fixedInfoFromBlock checks
 * a copy of that block and picks out four numbers. Each step relies on what the one before it
 * found, and a failure in any of them ends the parse with nullopt. Offsets are added in 64 bits,
 * so that 32-bit values from the file cannot wrap round.
 */
#include "platform/version_resource_parser.h"

#include <cstring>
#include <vector>

namespace platform {

namespace detail {

namespace {

constexpr std::uint32_t PeSignature = 0x00004550; // "PE\0\0"
constexpr std::uint16_t Pe32Magic = 0x10B;
constexpr std::uint16_t Pe32PlusMagic = 0x20B;
constexpr std::uint32_t ResourceDirectoryIndex = 2;
constexpr std::uint32_t RtVersion = 16;
constexpr std::uint32_t VersionInfoId = 1;
// The top bit of an entry's offset field tells a sub-directory from a data entry; the other 31
// bits are the offset itself.
constexpr std::uint32_t SubdirectoryFlag = 0x80000000u;
constexpr std::uint32_t FixedFileInfoSignature = 0xFEEF04BDu;
constexpr std::size_t FixedFileInfoSize = 52;
constexpr std::uint16_t MaxSections = 96; // the PE loader's own limit

// Puts little-endian numbers together byte by byte, so the result depends on neither the host's
// byte order nor alignment. It keeps only a reference, so the source must outlive it.
class Reader
{
public:
    explicit Reader(const ByteSource &source) : m_source(source) {}

    // When the read fails, value keeps what it held before.
    bool u16(std::uint64_t offset, std::uint16_t &value) const
    {
        std::uint8_t bytes[2];
        if (!m_source.readAt(offset, bytes, 2))
            return false;
        value = static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
        return true;
    }

    bool u32(std::uint64_t offset, std::uint32_t &value) const
    {
        std::uint8_t bytes[4];
        if (!m_source.readAt(offset, bytes, 4))
            return false;
        value = static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8)
            | (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
        return true;
    }

    // The vector is resized before the read, so after a failure it has the full length but no
    // usable content.
    bool bytes(std::uint64_t offset, std::vector<std::uint8_t> &out, std::size_t length) const
    {
        out.resize(length);
        return m_source.readAt(offset, out.data(), length);
    }

private:
    const ByteSource &m_source;
};

// The three fields of a section header that turning an RVA into a file offset needs.
struct Section {
    std::uint32_t virtualAddress = 0;
    std::uint32_t rawSize = 0;
    std::uint32_t rawOffset = 0;
};

struct Image {
    std::vector<Section> sections;
    std::uint32_t resourceRva = 0;
    std::uint32_t resourceSize = 0;

    // The file offset of an RVA range that lies wholly in one section's raw data.
    bool fileOffset(std::uint32_t rva, std::uint32_t length, std::uint64_t &offset) const
    {
        for (const Section &section : sections) {
            if (rva < section.virtualAddress)
                continue;
            const std::uint64_t within = rva - section.virtualAddress;
            // The bound is the raw size, since only those bytes are in the file. With
            // virtualAddress 0x3000, rawSize 0x400 and rawOffset 0x1200, RVA 0x3010 of length 0x20
            // has within = 0x10, ends at 0x30 and maps to 0x1210.
            if (within + length <= section.rawSize) {
                offset = section.rawOffset + within;
                return true;
            }
        }
        return false;
    }
};

// On false the image may be partly filled and must not be used.
bool readImageHeaders(const Reader &reader, Image &image)
{
    std::uint16_t mz = 0;
    std::uint32_t peOffset = 0, signature = 0;
    // The DOS header starts with "MZ" and holds the offset of the PE signature at 0x3C.
    if (!reader.u16(0, mz) || mz != 0x5A4D || !reader.u32(0x3C, peOffset))
        return false;
    if (!reader.u32(peOffset, signature) || signature != PeSignature)
        return false;
    // The 20-byte COFF header follows the 4-byte signature; the optional header comes right after
    // it.
    const std::uint64_t coff = std::uint64_t(peOffset) + 4;
    std::uint16_t sectionCount = 0, optionalSize = 0, magic = 0;
    if (!reader.u16(coff + 2, sectionCount) || !reader.u16(coff + 16, optionalSize))
        return false;
    const std::uint64_t optional = coff + 20;
    if (sectionCount == 0 || sectionCount > MaxSections || !reader.u16(optional, magic))
        return false;
    // The number of data directories stands further back in PE32+, because some fields before it
    // are 64 bits wide there.
    std::uint64_t countOffset;
    if (magic == Pe32Magic)
        countOffset = 92;
    else if (magic == Pe32PlusMagic)
        countOffset = 108;
    else
        return false;
    std::uint32_t directoryCount = 0;
    if (!reader.u32(optional + countOffset, directoryCount) || directoryCount <= ResourceDirectoryIndex)
        return false;
    // Entries of 8 bytes, an RVA and then a size, follow the 4-byte count. In PE32 the resource
    // entry is thus at 92 + 4 + 2 * 8 = 112 from the start of the optional header.
    const std::uint64_t resourceEntry = optional + countOffset + 4 + ResourceDirectoryIndex * 8;
    // The count alone is not enough: an entry past the declared header size would be read out of
    // the section table.
    if (resourceEntry + 8 > optional + optionalSize)
        return false;
    if (!reader.u32(resourceEntry, image.resourceRva) || !reader.u32(resourceEntry + 4, image.resourceSize)
        || image.resourceRva == 0 || image.resourceSize == 0)
        return false;
    // The section table begins where the optional header ends by its declared size, not by the
    // size its magic suggests. Each header takes 40 bytes.
    const std::uint64_t table = optional + optionalSize;
    for (std::uint16_t i = 0; i < sectionCount; ++i) {
        Section section;
        const std::uint64_t entry = table + std::uint64_t(i) * 40;
        if (!reader.u32(entry + 12, section.virtualAddress) || !reader.u32(entry + 16, section.rawSize)
            || !reader.u32(entry + 20, section.rawOffset))
            return false;
        image.sections.push_back(section);
    }
    return true;
}

// One level of the resource tree: the entry with the wanted id, else (when any id will do) the
// first id entry. Gives the entry's offset field, relative to the resource section.
bool findResourceEntry(const Reader &reader, std::uint64_t resourceBase, std::uint32_t resourceSize,
                       std::uint32_t directory, std::uint32_t wantedId, bool anyId, std::uint32_t &target)
{
    // A directory has a 16-byte header, with the two entry counts in its last four bytes, and then
    // entries of 8 bytes each.
    std::uint16_t namedCount = 0, idCount = 0;
    if (std::uint64_t(directory) + 16 > resourceSize || !reader.u16(resourceBase + directory + 12, namedCount)
        || !reader.u16(resourceBase + directory + 14, idCount))
        return false;
    const std::uint64_t entries = std::uint64_t(directory) + 16;
    const std::uint64_t total = std::uint64_t(namedCount) + idCount;
    // The whole entry table must fit in the resource data before a single entry is read.
    if (entries + total * 8 > resourceSize)
        return false;
    bool haveFallback = false;
    std::uint32_t fallback = 0;
    // Named entries come first in the table, so the search starts behind them: with two named and
    // one id entry, only index 2 is looked at.
    for (std::uint64_t i = namedCount; i < total; ++i) {
        std::uint32_t id = 0, offset = 0;
        if (!reader.u32(resourceBase + entries + i * 8, id) || !reader.u32(resourceBase + entries + i * 8 + 4, offset))
            return false;
        if (id == wantedId) {
            target = offset;
            return true;
        }
        if (anyId && !haveFallback) {
            fallback = offset;
            haveFallback = true;
        }
    }
    // Without anyId no fallback was kept, so a missing id returns false here.
    target = fallback;
    return haveFallback;
}

// Offsets within the tree count from the start of the resource data, while the data entry at its
// end holds an RVA. That is why fileOffset is needed once for the base and once more for the
// block. Both results count only when this returns true, since size is already set before the last
// check.
bool versionResourceData(const Reader &reader, const Image &image, std::uint64_t &offset, std::uint32_t &size)
{
    std::uint64_t base = 0;
    if (!image.fileOffset(image.resourceRva, image.resourceSize, base))
        return false;
    const std::uint32_t limit = image.resourceSize;
    // Type, then name, then language; each of the first two must lead to a sub-directory and
    // the last to a data entry, which bounds the walk to three levels whatever the offsets say.
    std::uint32_t typeTarget = 0, nameTarget = 0, languageTarget = 0;
    // The type must be exactly RT_VERSION; another type's data would not be a version block.
    if (!findResourceEntry(reader, base, limit, 0, RtVersion, false, typeTarget) || !(typeTarget & SubdirectoryFlag))
        return false;
    if (!findResourceEntry(reader, base, limit, typeTarget & ~SubdirectoryFlag, VersionInfoId, true, nameTarget)
        || !(nameTarget & SubdirectoryFlag))
        return false;
    // Language 0 is preferred, else the first language listed will do. This level must end in a
    // data entry, whose 16 bytes have to fit in the resource data.
    if (!findResourceEntry(reader, base, limit, nameTarget & ~SubdirectoryFlag, 0, true, languageTarget)
        || (languageTarget & SubdirectoryFlag) || std::uint64_t(languageTarget) + 16 > limit)
        return false;
    std::uint32_t dataRva = 0;
    if (!reader.u32(base + languageTarget, dataRva) || !reader.u32(base + languageTarget + 4, size))
        return false;
    return image.fileOffset(dataRva, size, offset);
}

// VS_VERSIONINFO: wLength, wValueLength, wType, the key "VS_VERSION_INFO" with its NUL, padding to
// a 4-byte boundary, then the VS_FIXEDFILEINFO.
std::optional<FixedFileInfo> fixedInfoFromBlock(const std::vector<std::uint8_t> &block)
{
    static const char16_t VersionInfoKey[] = u"VS_VERSION_INFO";
    constexpr std::size_t VersionInfoKeyBytes = sizeof VersionInfoKey; // with the NUL
    // The key is 15 characters and a NUL, 32 bytes, so this is (6 + 32 + 3) rounded down to a
    // multiple of 4, which is 40.
    constexpr std::size_t ValueOffset = (6 + VersionInfoKeyBytes + 3) & ~std::size_t(3);
    auto u16At = [&](std::size_t at) { return static_cast<std::uint16_t>(block[at] | (block[at + 1] << 8)); };
    auto u32At = [&](std::size_t at) {
        return static_cast<std::uint32_t>(u16At(at)) | (static_cast<std::uint32_t>(u16At(at + 2)) << 16);
    };
    // u16At and u32At do not check bounds, so 40 + 52 = 92 bytes must be there before the first of
    // them is called.
    if (block.size() < ValueOffset + FixedFileInfoSize)
        return std::nullopt;
    const std::uint16_t length = u16At(0), valueLength = u16At(2);
    // The length the block states must cover the record and must not exceed the bytes actually
    // read.
    if (length < ValueOffset + FixedFileInfoSize || length > block.size() || valueLength < FixedFileInfoSize)
        return std::nullopt;
    // The NUL is compared too, so a longer key with the same beginning does not pass.
    for (std::size_t i = 0; i < VersionInfoKeyBytes / 2; ++i) {
        if (u16At(6 + i * 2) != VersionInfoKey[i])
            return std::nullopt;
    }
    if (u32At(ValueOffset) != FixedFileInfoSignature)
        return std::nullopt;
    FixedFileInfo info;
    // The first 8 bytes of the record are its signature and the version of the structure.
    info.fileVersionMS = u32At(ValueOffset + 8);
    info.fileVersionLS = u32At(ValueOffset + 12);
    info.productVersionMS = u32At(ValueOffset + 16);
    info.productVersionLS = u32At(ValueOffset + 20);
    return info;
}

// A view over bytes that the caller owns; nothing is copied, so they must stay in place while it
// is used.
class MemorySource : public ByteSource
{
public:
    MemorySource(const std::uint8_t *data, std::size_t size) : m_data(data), m_size(size) {}
    std::uint64_t size() const override { return m_size; }
    bool readAt(std::uint64_t offset, void *out, std::size_t length) const override
    {
        // Subtracting after the first test avoids the overflow that offset + length could have. An
        // offset equal to the size passes only with length 0.
        if (offset > m_size || length > m_size - offset)
            return false;
        if (length > 0)
            std::memcpy(out, m_data + offset, length);
        return true;
    }

private:
    const std::uint8_t *m_data;
    std::size_t m_size;
};

} // namespace

std::optional<FixedFileInfo> parseFixedFileInfo(const ByteSource &source)
{
    const Reader reader(source);
    Image image;
    std::uint64_t offset = 0;
    std::uint32_t size = 0;
    if (!readImageHeaders(reader, image) || !versionResourceData(reader, image, offset, size))
        return std::nullopt;
    std::vector<std::uint8_t> block;
    // The block's own length field is 16 bits wide; nothing past that is looked at.
    if (!reader.bytes(offset, block, size < 0xFFFF ? size : 0xFFFF))
        return std::nullopt;
    return fixedInfoFromBlock(block);
}

} // namespace detail

std::optional<FixedFileInfo> parseFixedFileInfo(const std::uint8_t *data, std::size_t size)
{
    if (!data)
        return std::nullopt;
    // The temporary source lives until the end of this full expression, which covers the whole
    // parse.
    return detail::parseFixedFileInfo(detail::MemorySource(data, size));
}

} // namespace platform
