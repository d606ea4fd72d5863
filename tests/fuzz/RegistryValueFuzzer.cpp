// A value file of the file-backed hives, read back through the registry stand-in: any bytes in
// place of a value file read as missing or as one whole value, and the query-size pattern gives the
// same answer whatever buffer it is handed. Each input is read as it is and resealed with the
// file's checksum, so that the checks behind the checksum are reached too.

#include "FuzzCheck.h"

#include "platform/registry.h"
#include "platform/registry_value_file.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace reg = platform::registry;

const std::u16string subKey = u"SOFTWARE\\Orvessa\\Kelvane";
const std::u16string valueName = u"InstalledVersion";

fs::path hiveFolder;
fs::path valueFile;

// The stand-in's own writer decides where the value lives; the fuzzer only replaces its bytes.
fs::path writeSeedValue()
{
    reg::Key key;
    FUZZ_CHECK(reg::Key::create(reg::Root::CurrentUser, subKey, key) == reg::Result::Success);
    const std::vector<std::uint8_t> bytes = reg::stringValueBytes(u"1.0.0");
    FUZZ_CHECK(key.setValue(valueName, reg::ValueType::String, bytes.data(), static_cast<std::uint32_t>(bytes.size()))
               == reg::Result::Success);
    for (const fs::directory_entry &entry : fs::recursive_directory_iterator(hiveFolder)) {
        if (entry.is_regular_file())
            return entry.path();
    }
    FUZZ_CHECK(!"no value file written");
    return {};
}

void replaceValueFile(const std::vector<std::uint8_t> &bytes)
{
    std::ofstream out(valueFile, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    FUZZ_CHECK(out.good());
}

void checkQueries(const reg::Key &key)
{
    reg::ValueType type = reg::ValueType::None;
    std::uint32_t size = 0;
    const reg::Result sized = key.queryValue(valueName, &type, nullptr, &size);
    FUZZ_CHECK(sized == reg::Result::Success || sized == reg::Result::NotFound);
    if (sized != reg::Result::Success)
        return;

    // Exactly the size asked for (never a null buffer, as a caller with a fixed buffer passes).
    std::vector<std::uint8_t> data(size + 1u);
    reg::ValueType readType = reg::ValueType::None;
    std::uint32_t readSize = size;
    FUZZ_CHECK(key.queryValue(valueName, &readType, data.data(), &readSize) == reg::Result::Success);
    FUZZ_CHECK(readType == type && readSize == size);

    // A REG_DWORD reader's four bytes.
    std::uint8_t dword[4] = {};
    std::uint32_t dwordSize = sizeof dword;
    const reg::Result asDword = key.queryValue(valueName, nullptr, dword, &dwordSize);
    if (size <= sizeof dword) {
        FUZZ_CHECK(asDword == reg::Result::Success && dwordSize == size);
        FUZZ_CHECK(size == 0 || std::memcmp(dword, data.data(), size) == 0);
    } else {
        FUZZ_CHECK(asDword == reg::Result::MoreData && dwordSize == size);
    }

    const std::u16string text = reg::stringFromValueBytes(data.data(), size);
    FUZZ_CHECK(text.size() <= size / 2);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const char *temporary = std::getenv("TMPDIR");
    hiveFolder = fs::path(temporary && *temporary ? temporary : "/tmp") / ("registry-value-fuzzer-" + std::to_string(::getpid()));
    fs::remove_all(hiveFolder);
    fs::create_directories(hiveFolder);
    ::setenv("PLATFORM_REGISTRY_USER", hiveFolder.c_str(), 1);
    std::atexit([] {
        std::error_code ignored;
        fs::remove_all(hiveFolder, ignored);
    });
    valueFile = writeSeedValue();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    reg::Key key;
    FUZZ_CHECK(reg::Key::open(reg::Root::CurrentUser, subKey, reg::Access::Read, key) == reg::Result::Success);

    std::vector<std::uint8_t> bytes(data, data + size);
    replaceValueFile(bytes);
    checkQueries(key);

    if (bytes.size() >= reg::detail::ValueFileChecksumSize) {
        const std::size_t sealed = bytes.size() - reg::detail::ValueFileChecksumSize;
        const std::uint64_t checksum = reg::detail::valueFileChecksum(bytes.data(), sealed);
        for (std::size_t i = 0; i < reg::detail::ValueFileChecksumSize; ++i)
            bytes[sealed + i] = static_cast<std::uint8_t>(checksum >> (8 * i));
        replaceValueFile(bytes);
        checkQueries(key);
    }
    return 0;
}
