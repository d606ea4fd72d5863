// Runs registry operations in a process of its own, for the contract tests of the registry:
// rights of another user, concurrent writers and readers, a writer killed mid-write.
//   registry_probe create|set|read|delete-value|delete-tree machine|user SUBKEY [NAME [TEXT]]
//   registry_probe writer machine|user SUBKEY ID COUNT
//   registry_probe reader machine|user SUBKEY COUNT
//   registry_probe read-data machine|user SUBKEY NAME   (into a 64-byte buffer; prints the size too)
// The first word printed is the result name.

#include "platform/registry.h"
#include "support/TestRegistryRedirect.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace platform::registry;

namespace {

// Each byte becomes one UTF-16 unit with no decoding, so only ASCII or Latin-1 arguments keep
// their meaning; a character that UTF-8 spells in two bytes comes out as two units.
std::u16string wide(const char *text)
{
    std::u16string out;
    // The step through unsigned char prevents sign extension where char is signed: byte 0xE9
    // becomes 0x00E9, not 0xFFE9.
    for (const char *p = text; *p; ++p)
        out.push_back(static_cast<char16_t>(static_cast<unsigned char>(*p)));
    return out;
}

// The shared value: 64 KiB of one byte, so that any mix of two writes shows.
std::vector<std::uint8_t> sharedPayload(int id) { return std::vector<std::uint8_t>(65536, static_cast<std::uint8_t>(id)); }

// The exit code is 0 even when the registry operation failed, so a test has to read the printed
// name to learn the outcome.
int report(Result result)
{
    std::printf("%s\n", resultName(result));
    return 0;
}

// Each round writes a value of its own, then the value shared between writers. Prints nothing and
// stops with 1 at the first failure. Concurrent writers need ids that differ modulo 256, because
// the payload keeps only the low byte: ids 1 and 257 would write the same bytes and a mix of them
// would not show.
int runWriter(Root root, const std::u16string &subKey, int id, int count)
{
    Key key;
    if (Key::create(root, subKey, key) != Result::Success)
        return 1;
    const std::vector<std::uint8_t> shared = sharedPayload(id);
    for (int i = 0; i < count; ++i) {
        // Id and index make the names distinct, so writers with different ids do not overwrite
        // each other here: id 3 with count 2 writes Writer3-0 and Writer3-1.
        const std::string name = "Writer" + std::to_string(id) + "-" + std::to_string(i);
        const std::vector<std::uint8_t> text = stringValueBytes(wide(("value " + std::to_string(id) + " " + std::to_string(i)).c_str()));
        if (key.setValue(wide(name.c_str()), ValueType::String, text.data(), static_cast<std::uint32_t>(text.size())) != Result::Success)
            return 1;
        if (key.setValue(u"Shared", ValueType::Binary, shared.data(), static_cast<std::uint32_t>(shared.size())) != Result::Success)
            return 1;
    }
    return 0;
}

// Rounds where the key cannot be opened or the value does not exist yet are skipped, so the
// printed number of reads can be below count.
int runReader(Root root, const std::u16string &subKey, int count)
{
    int reads = 0, torn = 0;
    std::vector<std::uint8_t> buffer(65536);
    for (int i = 0; i < count; ++i) {
        Key key;
        if (Key::open(root, subKey, Access::Read, key) != Result::Success)
            continue;
        // The size goes in as the buffer's capacity and is compared as the value's size
        // afterwards, so it has to be set afresh in each round.
        std::uint32_t size = static_cast<std::uint32_t>(buffer.size());
        ValueType type = ValueType::None;
        const Result result = key.queryValue(u"Shared", &type, buffer.data(), &size);
        if (result == Result::NotFound)
            continue;
        ++reads;
        // A failure other than NotFound, a wrong type or a wrong size counts as torn too, without
        // looking at the bytes.
        bool whole = result == Result::Success && type == ValueType::Binary && size == buffer.size();
        for (std::size_t j = 1; whole && j < buffer.size(); ++j)
            whole = buffer[j] == buffer[0];
        torn += whole ? 0 : 1;
    }
    std::printf("reads %d torn %d\n", reads, torn);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    // The redirect has to succeed before the first registry call below; if it fails, the probe
    // leaves with 2 and touches no key.
    if (argc < 4 || !testregistry::redirectAsTheEnvironmentSays())
        return 2;
    const std::string operation = argv[1];
    const Root root = std::strcmp(argv[2], "machine") == 0 ? Root::LocalMachine : Root::CurrentUser;
    const std::u16string subKey = wide(argv[3]);
    if (operation == "writer" && argc == 6)
        return runWriter(root, subKey, std::atoi(argv[4]), std::atoi(argv[5]));
    if (operation == "reader" && argc == 5)
        return runReader(root, subKey, std::atoi(argv[4]));
    if (operation == "create") {
        Key key;
        return report(Key::create(root, subKey, key));
    }
    if (operation == "delete-tree")
        return report(deleteTree(root, subKey));
    if (argc < 5)
        return 2;
    const std::u16string name = wide(argv[4]);
    Key key;
    if (operation == "set" && argc == 6) {
        const Result created = Key::create(root, subKey, key);
        if (created != Result::Success)
            return report(created);
        const std::vector<std::uint8_t> text = stringValueBytes(wide(argv[5]));
        return report(key.setValue(name, ValueType::String, text.data(), static_cast<std::uint32_t>(text.size())));
    }
    if (operation == "delete-value") {
        const Result opened = Key::open(root, subKey, Access::Write, key);
        return report(opened != Result::Success ? opened : key.deleteValue(name));
    }
    if (operation == "read-data") {
        const Result opened = Key::open(root, subKey, Access::Read, key);
        if (opened != Result::Success)
            return report(opened);
        std::uint8_t buffer[64];
        std::uint32_t size = sizeof buffer;
        // The size is printed whatever the result, so a test can see what is reported for a value
        // larger than 64 bytes.
        const Result result = key.queryValue(name, nullptr, buffer, &size);
        std::printf("%s %u\n", resultName(result), static_cast<unsigned>(size));
        return 0;
    }
    if (operation == "read") {
        const Result opened = Key::open(root, subKey, Access::Read, key);
        // With no outputs requested, only the result of the query matters; a failed open is
        // reported in its place.
        return report(opened != Result::Success ? opened : key.queryValue(name, nullptr, nullptr, nullptr));
    }
    return 2;
}
