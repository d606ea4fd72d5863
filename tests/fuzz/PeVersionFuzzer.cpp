// The version resource reader over any bytes: from memory and from a file, which must agree, and
// neither may read outside the bytes, run for long or allocate without bound.

#include "FuzzCheck.h"

#include "platform/text_conversion.h"
#include "platform/version_resource.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <unistd.h>

namespace {

// Set once at start-up and rewritten for each input. It is constructed before the exit handler is
// registered, so it still exists when that handler runs.
std::string imagePath;

bool sameInfo(const std::optional<platform::FixedFileInfo> &a, const std::optional<platform::FixedFileInfo> &b)
{
    // Two empty results agree, one alone does not; past this line both can be dereferenced.
    if (!a || !b)
        return !a && !b;
    return a->fileVersionMS == b->fileVersionMS && a->fileVersionLS == b->fileVersionLS
        && a->productVersionMS == b->productVersionMS && a->productVersionLS == b->productVersionLS;
}

bool writeImage(const std::uint8_t *data, std::size_t size)
{
    // Opening with "wb" truncates, so a shorter input keeps no tail of the previous one.
    std::FILE *file = std::fopen(imagePath.c_str(), "wb");
    if (!file)
        return false;
    const bool written = std::fwrite(data, 1, size, file) == size;
    // fclose comes first so that the file is closed even after a short write; it also reports a
    // failed flush.
    return std::fclose(file) == 0 && written;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const char *folder = std::getenv("TMPDIR");
    // The process id keeps parallel fuzzers apart: process 4242 without TMPDIR uses
    // /tmp/pe-version-fuzzer-4242.exe.
    imagePath = std::string(folder && *folder ? folder : "/tmp") + "/pe-version-fuzzer-" + std::to_string(::getpid()) + ".exe";
    std::atexit([] { std::remove(imagePath.c_str()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::optional<platform::FixedFileInfo> fromMemory = platform::parseFixedFileInfo(data, size);
    FUZZ_CHECK(writeImage(data, size));
    const std::optional<platform::FixedFileInfo> fromFile = platform::readFixedFileInfo(platform::fromUtf8(imagePath));
    FUZZ_CHECK(sameInfo(fromMemory, fromFile));
    return 0;
}
