// File-backed hives. Each root is a folder; a key is a sub-folder; each value is one file that
// holds its name, type and bytes. Names are case-folded and encoded into file names, so no name
// can leave its key's folder. A value is written to a temporary file in the key's folder and
// renamed over the old one: readers see the old or the new value whole, and writers of different
// values never touch the same file.

#include "platform/registry.h"

#include "platform/posix_io.h"
#include "platform/registry_value_file.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <dirent.h>
#include <pwd.h>
#include <signal.h>

namespace platform::registry {

namespace {

constexpr char Magic[4] = {'K', 'R', 'V', '1'};
constexpr std::size_t HeaderSize = 16;   // magic, type, name length, data length
constexpr std::size_t ChecksumSize = detail::ValueFileChecksumSize;
constexpr std::uint32_t MaxDataSize = 16u * 1024 * 1024;
constexpr std::size_t MaxNameUnits = 32767;
constexpr std::size_t MaxEncodedName = 200;
// Put into a key folder that deleteTree has taken out of the tree; writers that still hold the key
// open see it. No value or key file name starts with a '.'.
constexpr char DeletedKeyMarker[] = ".deleted";
// Rounds of emptying a deleted key before giving up; what is left then goes with a write of the
// parent key once this process has ended.
constexpr int DeleteRounds = 100;

using posix::FileDescriptor;

std::string environmentFolder(const char *name)
{
    const char *value = std::getenv(name);
    return value && *value ? std::string(value) : std::string();
}

std::string homeFolder()
{
    std::string home = environmentFolder("HOME");
    if (home.empty()) {
        if (const passwd *entry = ::getpwuid(::getuid()))
            home = entry->pw_dir ? entry->pw_dir : "";
    }
    return home;
}

std::string hiveFolder(Root root)
{
    if (root == Root::LocalMachine) {
        const std::string folder = environmentFolder("PLATFORM_REGISTRY_MACHINE");
        return folder.empty() ? std::string("/var/lib/platform-registry/machine") : folder;
    }
    std::string folder = environmentFolder("PLATFORM_REGISTRY_USER");
    if (!folder.empty())
        return folder;
    std::string dataHome = environmentFolder("XDG_DATA_HOME");
    if (dataHome.empty())
        dataHome = homeFolder() + "/.local/share";
    return dataHome + "/platform-registry/user";
}

// Keys and values are opened without following links: a link in their place counts as missing.
Result resultFromErrno(int error)
{
    return error == ELOOP ? Result::NotFound : posix::resultFromErrno<Result>(error);
}

char16_t foldCase(char16_t unit)
{
    return unit >= u'A' && unit <= u'Z' ? static_cast<char16_t>(unit - u'A' + u'a') : unit;
}

std::u16string foldedName(const std::u16string &name)
{
    std::u16string folded = name;
    for (char16_t &unit : folded)
        unit = foldCase(unit);
    return folded;
}

std::uint64_t fnv1a(const std::uint8_t *data, std::size_t size, std::uint64_t hash)
{
    for (std::size_t i = 0; i < size; ++i) {
        hash ^= data[i];
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

void appendHex(std::string &out, std::uint64_t value, int digits)
{
    static const char HexDigits[] = "0123456789abcdef";
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        out.push_back(HexDigits[(value >> shift) & 0xF]);
}

// Letters, digits, '-' and '_' stand for themselves; every other code unit becomes "~XXXX". Names
// that would give too long a file name are replaced by a 128-bit hash; the value file keeps the
// real name, so a read checks it.
std::string encodedName(char prefix, const std::u16string &name)
{
    const std::u16string folded = foldedName(name);
    std::string encoded(1, prefix);
    for (char16_t unit : folded) {
        const bool plain = (unit >= u'a' && unit <= u'z') || (unit >= u'0' && unit <= u'9')
            || unit == u'-' || unit == u'_';
        if (plain) {
            encoded.push_back(static_cast<char>(unit));
        } else {
            encoded.push_back('~');
            appendHex(encoded, unit, 4);
        }
        if (encoded.size() > MaxEncodedName)
            break;
    }
    if (encoded.size() <= MaxEncodedName)
        return encoded;
    const std::vector<std::uint8_t> bytes = stringValueBytes(folded);
    std::string hashed(1, prefix);
    hashed.push_back('#');
    appendHex(hashed, fnv1a(bytes.data(), bytes.size(), 0xcbf29ce484222325ULL), 16);
    appendHex(hashed, fnv1a(bytes.data(), bytes.size(), 0x84222325cbf29ce4ULL), 16);
    return hashed;
}

std::string keyFileName(const std::u16string &component) { return encodedName('k', component); }
std::string valueFileName(const std::u16string &name) { return encodedName('v', name); }

std::vector<std::u16string> keyComponents(const std::u16string &subKey)
{
    std::vector<std::u16string> components;
    std::u16string current;
    for (char16_t unit : subKey) {
        if (unit == u'\\') {
            if (!current.empty())
                components.push_back(current);
            current.clear();
        } else {
            current.push_back(unit);
        }
    }
    if (!current.empty())
        components.push_back(current);
    return components;
}

int openFolderAt(int parent, const char *name)
{
    int fd;
    do {
        fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// HKEY_CURRENT_USER is its user's alone; HKEY_LOCAL_MACHINE is readable by every account.
mode_t folderMode(Root root)
{
    return root == Root::CurrentUser ? 0700 : 0755;
}

// A value file is as private as the key that holds it.
mode_t valueFileMode(int folder)
{
    struct stat info;
    if (::fstat(folder, &info) != 0)
        return 0600;
    return info.st_mode & 0666;
}

Result makeFolders(const std::string &path, mode_t mode)
{
    std::string partial;
    std::size_t position = 0;
    while (position <= path.size()) {
        const std::size_t next = path.find('/', position);
        partial = path.substr(0, next == std::string::npos ? path.size() : next);
        if (!partial.empty() && ::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST)
            return resultFromErrno(errno);
        if (next == std::string::npos)
            break;
        position = next + 1;
    }
    return Result::Success;
}

// Walks from the hive folder to the key, creating missing keys when asked to.
Result openKeyFolder(Root root, const std::u16string &subKey, bool createMissing, FileDescriptor &out)
{
    const std::string hive = hiveFolder(root);
    if (createMissing) {
        const Result made = makeFolders(hive, folderMode(root));
        if (made != Result::Success)
            return made;
    }
    FileDescriptor current(::open(hive.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!current.valid())
        return resultFromErrno(errno);
    for (const std::u16string &component : keyComponents(subKey)) {
        const std::string name = keyFileName(component);
        if (createMissing) {
            if (::mkdirat(current.get(), name.c_str(), folderMode(root)) == 0)
                ::fsync(current.get()); // the new key survives a crash along with its first value
            else if (errno != EEXIST)
                return resultFromErrno(errno);
        }
        const int next = openFolderAt(current.get(), name.c_str());
        if (next < 0) {
            const Result result = resultFromErrno(errno);
            // Something other than a key folder sits where a key should be created.
            return createMissing && result == Result::NotFound ? Result::Failed : result;
        }
        current.reset(next);
    }
    out.reset(current.release());
    return Result::Success;
}

void putU32(std::vector<std::uint8_t> &out, std::uint32_t value)
{
    const std::vector<std::uint8_t> bytes = dwordValueBytes(value);
    out.insert(out.end(), bytes.begin(), bytes.end());
}

std::uint32_t getU32(const std::uint8_t *data)
{
    return static_cast<std::uint32_t>(data[0]) | (static_cast<std::uint32_t>(data[1]) << 8)
        | (static_cast<std::uint32_t>(data[2]) << 16) | (static_cast<std::uint32_t>(data[3]) << 24);
}

std::vector<std::uint8_t> valueFileContents(const std::u16string &name, ValueType type,
                                            const std::uint8_t *data, std::uint32_t size)
{
    std::vector<std::uint8_t> out(Magic, Magic + sizeof Magic);
    putU32(out, static_cast<std::uint32_t>(type));
    putU32(out, static_cast<std::uint32_t>(name.size()));
    putU32(out, size);
    std::vector<std::uint8_t> nameBytes = stringValueBytes(name);
    out.insert(out.end(), nameBytes.begin(), nameBytes.end() - 2);
    if (size > 0)
        out.insert(out.end(), data, data + size);
    const std::uint64_t checksum = detail::valueFileChecksum(out.data(), out.size());
    putU32(out, static_cast<std::uint32_t>(checksum));
    putU32(out, static_cast<std::uint32_t>(checksum >> 32));
    return out;
}

struct StoredValue {
    ValueType type = ValueType::None;
    std::vector<std::uint8_t> data;
};

// Anything that is not a whole, intact value file of the asked name reads as missing.
bool parseValueFile(const std::vector<std::uint8_t> &file, const std::u16string &name, StoredValue &value)
{
    if (file.size() < HeaderSize + ChecksumSize || std::memcmp(file.data(), Magic, sizeof Magic) != 0)
        return false;
    const std::uint64_t nameUnits = getU32(file.data() + 8);
    const std::uint64_t dataSize = getU32(file.data() + 12);
    if (nameUnits > MaxNameUnits || dataSize > MaxDataSize
        || file.size() != HeaderSize + nameUnits * 2 + dataSize + ChecksumSize)
        return false;
    const std::size_t checked = file.size() - ChecksumSize;
    const std::uint64_t checksum = detail::valueFileChecksum(file.data(), checked);
    const std::uint64_t stored = getU32(file.data() + checked)
        | (static_cast<std::uint64_t>(getU32(file.data() + checked + 4)) << 32);
    if (checksum != stored)
        return false;
    std::u16string storedName;
    for (std::size_t i = 0; i < nameUnits; ++i) {
        const std::uint8_t *unit = file.data() + HeaderSize + i * 2;
        storedName.push_back(static_cast<char16_t>(unit[0] | (unit[1] << 8)));
    }
    if (foldedName(storedName) != foldedName(name))
        return false;
    value.type = static_cast<ValueType>(getU32(file.data() + 4));
    const std::uint8_t *begin = file.data() + HeaderSize + nameUnits * 2;
    value.data.assign(begin, begin + dataSize);
    return true;
}

Result readValueFile(int folder, const std::u16string &name, StoredValue &value)
{
    const std::string fileName = valueFileName(name);
    FileDescriptor file(::openat(folder, fileName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid()) {
        const int error = errno;
        return error == EACCES || error == EPERM ? Result::AccessDenied : Result::NotFound;
    }
    struct stat info;
    const std::uint64_t largest = HeaderSize + MaxNameUnits * 2 + MaxDataSize + ChecksumSize;
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0
        || static_cast<std::uint64_t>(info.st_size) > largest)
        return Result::NotFound;
    std::vector<std::uint8_t> contents(static_cast<std::size_t>(info.st_size));
    std::size_t done = 0;
    while (done < contents.size()) {
        const ssize_t got = ::pread(file.get(), contents.data() + done, contents.size() - done, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return Result::NotFound;
        done += static_cast<std::size_t>(got);
    }
    return parseValueFile(contents, name, value) ? Result::Success : Result::NotFound;
}

std::string temporaryFileName()
{
    static std::atomic<unsigned> counter{0};
    static thread_local std::mt19937_64 random(std::random_device{}());
    std::string name = ".t";
    appendHex(name, static_cast<std::uint64_t>(::getpid()), 8);
    name.push_back('-');
    appendHex(name, counter.fetch_add(1), 8);
    name.push_back('-');
    appendHex(name, random(), 16);
    return name;
}

// A key deleted while open: on Windows a write into it fails, and here nothing may stay in it.
bool isDeletedKey(int folder)
{
    struct stat marker;
    return ::fstatat(folder, DeletedKeyMarker, &marker, AT_SYMLINK_NOFOLLOW) == 0;
}

Result replaceFileAtomically(int folder, const std::string &fileName, const std::vector<std::uint8_t> &contents)
{
    if (isDeletedKey(folder))
        return Result::Failed;
    const std::string temporary = temporaryFileName();
    FileDescriptor file(::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                   valueFileMode(folder)));
    if (!file.valid()) {
        const Result result = resultFromErrno(errno);
        // The key's folder is gone: the key was deleted while open.
        return result == Result::NotFound ? Result::Failed : result;
    }
    const bool written = posix::writeAll(file.get(), contents.data(), contents.size()) && ::fsync(file.get()) == 0;
    const bool closed = ::close(file.release()) == 0;
    if (!written || !closed || ::renameat(folder, temporary.c_str(), folder, fileName.c_str()) != 0) {
        const int error = errno;
        ::unlinkat(folder, temporary.c_str(), 0);
        const Result result = resultFromErrno(error);
        return result == Result::NotFound ? Result::Failed : result;
    }
    // Looked at once more: the key may have been deleted during the write.
    if (isDeletedKey(folder)) {
        ::unlinkat(folder, fileName.c_str(), 0);
        return Result::Failed;
    }
    ::fsync(folder);
    return Result::Success;
}

template <typename Visit>
void forEachEntry(int folder, Visit visit)
{
    // A description of its own: one made by dup() would share the reading position, and a second
    // listing of the same folder would start at its end.
    const int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0)
        return;
    DIR *directory = ::fdopendir(listing);
    if (!directory) {
        ::close(listing);
        return;
    }
    while (const dirent *entry = ::readdir(directory)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            visit(name);
    }
    ::closedir(directory);
}

// Removes a key folder that is out of the tree, with everything in it. A value that a writer
// renames into it after the listing makes the removal fail, so it goes round again; the marker
// makes such writers fail and take their value back.
bool removeDeletedKeyFolder(int parent, const std::string &name)
{
    FileDescriptor folder(openFolderAt(parent, name.c_str()));
    if (!folder.valid())
        return false;
    for (int round = 0; round < DeleteRounds; ++round) {
        // Made anew each round, since it has to go before the folder can.
        FileDescriptor(::openat(folder.get(), DeletedKeyMarker, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644)).reset();
        forEachEntry(folder.get(), [&](const std::string &entry) {
            if (entry != DeletedKeyMarker && ::unlinkat(folder.get(), entry.c_str(), 0) != 0 && errno == EISDIR)
                removeDeletedKeyFolder(folder.get(), entry);
        });
        ::unlinkat(folder.get(), DeletedKeyMarker, 0);
        if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0)
            return true;
        if (errno != ENOTEMPTY && errno != EEXIST)
            return false;
    }
    return false;
}

// The process id in a temporary file name (".t" + 8 hex digits + '-') or in the name of a deleted
// key (".d" + such a name); 0 for any other name.
pid_t processIdInName(const std::string &name)
{
    std::size_t start = 0;
    if (name.compare(0, 2, ".t") == 0)
        start = 2;
    else if (name.compare(0, 4, ".d.t") == 0)
        start = 4;
    if (start == 0 || name.size() < start + 9 || name[start + 8] != '-')
        return 0;
    std::uint32_t pid = 0;
    for (std::size_t i = start; i < start + 8; ++i) {
        const char c = name[i];
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0)
            return 0;
        pid = pid * 16 + static_cast<std::uint32_t>(digit);
    }
    return pid <= 0x7fffffffu ? static_cast<pid_t>(pid) : 0;
}

// A writer killed between creating its temporary file and the rename (or a deleteTree killed while
// emptying) leaves it for ever; the next write of the key removes those of processes that ended.
// A process id that has been reused keeps its leftovers until that process ends too.
void removeLeftoversOfEndedProcesses(int folder)
{
    const pid_t self = ::getpid();
    forEachEntry(folder, [&](const std::string &name) {
        const pid_t pid = processIdInName(name);
        if (pid <= 0 || pid == self || ::kill(pid, 0) == 0 || errno != ESRCH)
            return;
        if (name[1] == 'd')
            removeDeletedKeyFolder(folder, name);
        else
            ::unlinkat(folder, name.c_str(), 0);
    });
}

} // namespace

namespace detail {

std::uint64_t valueFileChecksum(const std::uint8_t *data, std::size_t size)
{
    return fnv1a(data, size, 0xcbf29ce484222325ULL);
}

} // namespace detail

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

void Key::close()
{
    if (isOpen())
        ::close(static_cast<int>(m_handle));
    m_handle = NoHandle;
}

Result Key::open(Root root, const std::u16string &subKey, Access access, Key &key)
{
    key.close();
    FileDescriptor folder;
    const Result result = openKeyFolder(root, subKey, false, folder);
    if (result != Result::Success)
        return result;
    if (access == Access::Write && ::faccessat(folder.get(), ".", W_OK | X_OK, AT_EACCESS) != 0)
        return Result::AccessDenied;
    key = Key(folder.release(), access);
    return Result::Success;
}

Result Key::create(Root root, const std::u16string &subKey, Key &key)
{
    key.close();
    FileDescriptor folder;
    const Result result = openKeyFolder(root, subKey, true, folder);
    if (result != Result::Success)
        return result;
    if (::faccessat(folder.get(), ".", W_OK | X_OK, AT_EACCESS) != 0)
        return Result::AccessDenied;
    key = Key(folder.release(), Access::Write);
    return Result::Success;
}

Result Key::queryValue(const std::u16string &name, ValueType *type, std::uint8_t *data, std::uint32_t *size) const
{
    if (!isOpen())
        return Result::Failed;
    if (m_access != Access::Read)
        return Result::AccessDenied;
    if (data && !size)
        return Result::Failed;
    StoredValue value;
    const Result result = readValueFile(static_cast<int>(m_handle), name, value);
    if (result != Result::Success)
        return result;
    if (type)
        *type = value.type;
    const std::uint32_t needed = static_cast<std::uint32_t>(value.data.size());
    if (data) {
        if (*size < needed) {
            *size = needed;
            return Result::MoreData;
        }
        if (needed > 0) // an empty value's bytes have no address
            std::memcpy(data, value.data.data(), needed);
    }
    if (size)
        *size = needed;
    return Result::Success;
}

Result Key::setValue(const std::u16string &name, ValueType type, const std::uint8_t *data, std::uint32_t size)
{
    if (!isOpen() || (size > 0 && !data) || size > MaxDataSize || name.size() > MaxNameUnits)
        return Result::Failed;
    if (m_access != Access::Write)
        return Result::AccessDenied;
    removeLeftoversOfEndedProcesses(static_cast<int>(m_handle));
    return replaceFileAtomically(static_cast<int>(m_handle), valueFileName(name), valueFileContents(name, type, data, size));
}

Result Key::deleteValue(const std::u16string &name)
{
    if (!isOpen())
        return Result::Failed;
    if (m_access != Access::Write)
        return Result::AccessDenied;
    if (::unlinkat(static_cast<int>(m_handle), valueFileName(name).c_str(), 0) != 0)
        return errno == EISDIR ? Result::Failed : resultFromErrno(errno);
    return Result::Success;
}

Result deleteTree(Root root, const std::u16string &subKey)
{
    std::vector<std::u16string> components = keyComponents(subKey);
    if (components.empty())
        return Result::Failed; // the root itself is never deleted
    const std::u16string last = components.back();
    components.pop_back();
    std::u16string parentPath;
    for (const std::u16string &component : components)
        parentPath += component + u'\\';
    FileDescriptor parent;
    const Result opened = openKeyFolder(root, parentPath, false, parent);
    if (opened != Result::Success)
        return opened;
    // Moving the key aside first makes it vanish at once for every reader; the rest is tidying.
    const std::string keyName = keyFileName(last);
    const std::string tombstone = ".d" + temporaryFileName();
    struct stat info;
    if (::fstatat(parent.get(), keyName.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return resultFromErrno(errno);
    if (!S_ISDIR(info.st_mode))
        return Result::NotFound;
    if (::renameat(parent.get(), keyName.c_str(), parent.get(), tombstone.c_str()) != 0)
        return resultFromErrno(errno);
    removeDeletedKeyFolder(parent.get(), tombstone);
    return Result::Success;
}

} // namespace platform::registry
