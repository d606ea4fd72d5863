// A stand-in for Windows PowerShell in a test SystemRoot (wine's own powershell.exe does nothing).
// It records every call and plays what the test asks for:
//
//   KELVANE_TEST_POWERSHELL_RECORD  folder: each call leaves "<creation time>-<pid>.call" there,
//                                   its arguments (without the program) as UTF-8, each ended by NUL
//   KELVANE_TEST_POWERSHELL_PLAY    steps, one a line (none: exit 0 as wine's stub does):
//       extract        extracts the archive that the extraction script names into the folder it
//                      names (stored entries only, as the tests' archive builder writes them);
//                      the entry checks are the script's and happen only in a real PowerShell
//       out TEXT       writes TEXT and a line end to standard output
//       err TEXT       writes TEXT and a line feed to standard error
//       sleep MS       waits MS milliseconds
//       exit CODE      ends with CODE (a negative one reads as a crash)

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string utf8(const std::wstring &text)
{
    if (text.empty())
        return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(size_t(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), out.data(), size, nullptr, nullptr);
    return out;
}

std::wstring wide(const std::string &text)
{
    if (text.empty())
        return {};
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
    std::wstring out(size_t(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), out.data(), size);
    return out;
}

std::wstring environment(const wchar_t *name)
{
    const wchar_t *value = _wgetenv(name);
    return value ? value : L"";
}

[[noreturn]] void fail(const std::string &why)
{
    std::fprintf(stderr, "test powershell: %s\n", why.c_str());
    std::fflush(stderr);
    std::exit(1);
}

void record(const std::wstring &folder, int argc, wchar_t **argv)
{
    FILETIME created{}, exited{}, kernel{}, user{};
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    const std::uint64_t ticks = (std::uint64_t(created.dwHighDateTime) << 32) | created.dwLowDateTime;
    wchar_t name[64];
    swprintf(name, 64, L"%020llu-%lu.call", static_cast<unsigned long long>(ticks), GetCurrentProcessId());
    const std::filesystem::path target = std::filesystem::path(folder) / name;
    const std::filesystem::path partial = std::filesystem::path(folder) / (std::wstring(name) + L".partial");
    {
        std::ofstream out(partial, std::ios::binary);
        for (int i = 1; i < argc; ++i)
            out << utf8(argv[i]) << '\0';
    }
    std::filesystem::rename(partial, target);
}

// The content of the single-quoted literal that follows `marker` in the script, read as
// PowerShell reads it: a doubled quotation mark (any of the five) stands for itself.
std::optional<std::wstring> literalAfter(const std::wstring &script, const std::wstring &marker)
{
    const auto isQuote = [](wchar_t c) { return c == L'\'' || (c >= 0x2018 && c <= 0x201B); };
    size_t at = script.find(marker);
    if (at == std::wstring::npos)
        return std::nullopt;
    at += marker.size();
    if (at >= script.size() || !isQuote(script[at]))
        return std::nullopt;
    std::wstring value;
    for (size_t i = at + 1; i < script.size(); ++i) {
        if (!isQuote(script[i])) {
            value += script[i];
        } else if (i + 1 < script.size() && isQuote(script[i + 1])) {
            value += script[i];
            ++i;
        } else {
            return value;
        }
    }
    return std::nullopt;
}

std::uint32_t read16(const std::string &bytes, size_t at)
{
    return std::uint8_t(bytes[at]) | (std::uint32_t(std::uint8_t(bytes[at + 1])) << 8);
}

std::uint32_t read32(const std::string &bytes, size_t at)
{
    return read16(bytes, at) | (read16(bytes, at + 2) << 16);
}

void extractStoredArchive(const std::filesystem::path &archivePath, const std::filesystem::path &destination)
{
    std::ifstream in(archivePath, std::ios::binary);
    if (!in)
        fail("cannot open the archive " + utf8(archivePath.wstring()));
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t end = bytes.size() >= 22 ? bytes.size() - 22 : std::string::npos;
    while (end != std::string::npos && read32(bytes, end) != 0x06054b50)
        end = end == 0 ? std::string::npos : end - 1;
    if (end == std::string::npos)
        fail("not a ZIP archive");
    const std::uint32_t count = read16(bytes, end + 10);
    size_t entry = read32(bytes, end + 16);
    for (std::uint32_t i = 0; i < count; ++i) {
        if (entry + 46 > bytes.size() || read32(bytes, entry) != 0x02014b50)
            fail("damaged central directory");
        const std::uint32_t method = read16(bytes, entry + 10);
        const std::uint32_t size = read32(bytes, entry + 20);
        const std::uint32_t nameLength = read16(bytes, entry + 28);
        const std::uint32_t skip = nameLength + read16(bytes, entry + 30) + read16(bytes, entry + 32);
        const size_t local = read32(bytes, entry + 42);
        std::wstring name = wide(bytes.substr(entry + 46, nameLength));
        entry += 46 + skip;
        if (name.find_first_not_of(L" \t") == std::wstring::npos)
            continue;
        if (method != 0)
            fail("only stored entries are supported");
        for (wchar_t &c : name) {
            if (c == L'/')
                c = L'\\';
        }
        const std::filesystem::path target = destination / name;
        if (name.back() == L'\\') {
            std::filesystem::create_directories(target);
            continue;
        }
        std::filesystem::create_directories(target.parent_path());
        const size_t data = local + 30 + read16(bytes, local + 26) + read16(bytes, local + 28);
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        out.write(bytes.data() + data, size);
        if (!out)
            fail("cannot write " + utf8(target.wstring()));
    }
}

void extract(int argc, wchar_t **argv)
{
    const std::wstring script = argc > 0 ? argv[argc - 1] : L"";
    const std::optional<std::wstring> archive = literalAfter(script, L"$archivePath = ");
    const std::optional<std::wstring> destination = literalAfter(script, L"GetFullPath(");
    if (!archive || !destination)
        fail("the script names no archive or destination");
    extractStoredArchive(*archive, *destination);
}

} // namespace

int wmain(int argc, wchar_t **argv)
{
    // Bytes as given: no CR is added before a line feed.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    const std::wstring recordFolder = environment(L"KELVANE_TEST_POWERSHELL_RECORD");
    if (!recordFolder.empty())
        record(recordFolder, argc, argv);

    std::istringstream steps(utf8(environment(L"KELVANE_TEST_POWERSHELL_PLAY")));
    for (std::string line; std::getline(steps, line);) {
        const size_t space = line.find(' ');
        const std::string step = line.substr(0, space);
        const std::string argument = space == std::string::npos ? std::string() : line.substr(space + 1);
        if (step == "extract") {
            extract(argc, argv);
        } else if (step == "out") {
            std::fprintf(stdout, "%s\r\n", argument.c_str());
            std::fflush(stdout);
        } else if (step == "err") {
            std::fprintf(stderr, "%s\n", argument.c_str());
            std::fflush(stderr);
        } else if (step == "sleep") {
            Sleep(DWORD(std::stoul(argument)));
        } else if (step == "exit") {
            std::fflush(nullptr);
            ExitProcess(UINT(std::stol(argument)));
        } else if (!step.empty()) {
            fail("unknown step " + step);
        }
    }
    return 0;
}
