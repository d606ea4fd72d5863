// A shell link is kept as a freedesktop Desktop Entry at the shortcut's own path: Exec holds the
// target and its arguments, Path the working folder, Comment the description, Icon the icon, and
// X-AppUserModelID (mirrored in StartupWMClass) the identity under which the program's
// notifications are shown. Every argument is quoted, so no field can add a second command.
// The COM apartment becomes a per-thread record with the same entry and exit rules.

#include "platform/shell_link.h"

#include "platform/posix_io.h"
#include "platform/text_conversion.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::shell {

// The state behind one link. ShellLink, PropertyStore and PersistFile share it through shared_ptr,
// so a field set after queryPersistFile still reaches the file that save writes.
struct LinkData {
    ShellLinkFields fields;
};

namespace {

// kind has a meaning only while entries is above zero; it returns to None when the last entry is
// undone.
struct ApartmentState {
    Apartment kind = Apartment::None;
    int entries = 0;
};

thread_local ApartmentState t_apartment;

const std::string GroupHeader = "[Desktop Entry]";

// Key-file escaping of a string value: backslash and control characters escaped, and blanks at
// either end kept as \s so that no reader trims them.
std::string escapeValue(const std::string &text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case ' ':
            // Only the first and the last character count: " a b " becomes "\sa b\s", while the
            // inner blank stays plain.
            out += (i == 0 || i + 1 == text.size()) ? "\\s" : " ";
            break;
        default: out.push_back(c);
        }
    }
    return out;
}

// Reverses escapeValue. Returns false for a lone backslash at the end or an unknown escape, and
// out may then hold the part decoded so far.
bool unescapeValue(const std::string &text, std::string &out)
{
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out.push_back(text[i]);
            continue;
        }
        if (++i == text.size())
            return false;
        switch (text[i]) {
        case '\\': out.push_back('\\'); break;
        case 'n': out.push_back('\n'); break;
        case 't': out.push_back('\t'); break;
        case 'r': out.push_back('\r'); break;
        case 's': out.push_back(' '); break;
        default: return false;
        }
    }
    return true;
}

// One Exec argument in double quotes, with the characters the Desktop Entry spec reserves inside
// quotes escaped and '%' doubled so that it is never a field code.
std::string quotedArgument(const std::string &argument)
{
    std::string out = "\"";
    for (const char c : argument) {
        // escapeValue later doubles these backslashes again, so one backslash in an argument
        // becomes four in the file, and a dollar sign ends up behind two.
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            out.push_back('\\');
        if (c == '%')
            out.push_back('%');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// Builds the value before key-file escaping: the target /bin/my app with the argument 50% gives
// "/bin/my app" "50%%". An empty argument still leaves "" and so keeps its place.
std::string execLine(const ShellLinkFields &fields)
{
    std::string line = quotedArgument(toUtf8(fields.targetPath));
    for (const std::u16string &argument : fields.arguments)
        line += ' ' + quotedArgument(toUtf8(argument));
    return line;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Splits an unescaped Exec line into its arguments (quoted or bare), turning "%%" into '%'.
bool splitExecLine(const std::string &line, std::vector<std::string> &arguments)
{
    arguments.clear();
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && isBlank(line[i]))
            ++i;
        if (i == line.size())
            break;
        std::string argument;
        const bool quoted = line[i] == '"';
        if (quoted)
            ++i;
        // A bare argument needs no closing mark, as a blank or the end of the line ends it; a
        // quoted one must meet its second quotation mark.
        bool closed = !quoted;
        while (i < line.size()) {
            const char c = line[i];
            if (quoted && c == '"') {
                closed = true;
                ++i;
                break;
            }
            if (!quoted && isBlank(c))
                break;
            // The backslash and the character after it are consumed together, so \" adds a
            // quotation mark instead of ending the argument.
            if (quoted && c == '\\' && i + 1 < line.size()) {
                argument.push_back(line[i + 1]);
                i += 2;
                continue;
            }
            // Skips the first of two percent signs and adds the second, so "50%%" reads as 50%. A
            // single percent sign is kept as it stands.
            if (c == '%' && i + 1 < line.size() && line[i + 1] == '%')
                ++i;
            argument.push_back(line[i]);
            ++i;
        }
        if (!closed)
            return false;
        arguments.push_back(argument);
    }
    return true;
}

bool hasNul(const std::u16string &text) { return text.find(u'\0') != std::u16string::npos; }

// escapeValue has no escape for NUL, and a NUL would end a text early wherever it is handled as a
// C string, so save refuses such a link.
bool representable(const ShellLinkFields &fields)
{
    if (hasNul(fields.targetPath) || hasNul(fields.workingDirectory) || hasNul(fields.description)
        || hasNul(fields.iconPath) || hasNul(fields.appUserModelId))
        return false;
    for (const std::u16string &argument : fields.arguments) {
        if (hasNul(argument))
            return false;
    }
    return true;
}

// The shortcut's display name: its file name without the ".lnk" extension.
std::string linkName(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // The name must be longer than the extension, so a file called just ".lnk" keeps its name.
    // Case is ignored for ASCII letters: "Tool.LNK" gives "Tool".
    if (name.size() > 4) {
        std::string extension = name.substr(name.size() - 4);
        for (char &c : extension)
            c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        if (extension == ".lnk")
            name.resize(name.size() - 4);
    }
    return name;
}

// Produces the text that parseFields reads back. Keys of empty optional fields are left out, and
// the reader's defaults stand in for them. Name comes from the path and is not read back.
std::string desktopEntry(const ShellLinkFields &fields, const std::string &path)
{
    std::string text = GroupHeader + "\n";
    auto add = [&text](const char *key, const std::string &value) {
        text += key;
        text += '=';
        text += value;
        text += '\n';
    };
    add("Type", "Application");
    add("Version", "1.5");
    add("Name", escapeValue(linkName(path)));
    add("Exec", escapeValue(execLine(fields)));
    if (!fields.workingDirectory.empty())
        add("Path", escapeValue(toUtf8(fields.workingDirectory)));
    if (!fields.description.empty())
        add("Comment", escapeValue(toUtf8(fields.description)));
    // The index is written only beside an icon path, so a link with an index but no path reads
    // back with index 0.
    if (!fields.iconPath.empty()) {
        add("Icon", escapeValue(toUtf8(fields.iconPath)));
        add("X-IconIndex", std::to_string(fields.iconIndex));
    }
    if (!fields.appUserModelId.empty()) {
        add("X-AppUserModelID", escapeValue(toUtf8(fields.appUserModelId)));
        add("StartupWMClass", escapeValue(toUtf8(fields.appUserModelId)));
    }
    return text;
}

std::string folderOf(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Temporary file beside the target, then rename over it: a reader never sees half a shortcut.
Result writeFileAtomically(const std::string &path, const std::string &contents)
{
    // rename can replace a file in one step only within one file system, hence the target's own
    // folder. mkostemp overwrites the X characters in place, so the string holds the real name
    // afterwards.
    std::string temporary = folderOf(path) + "/.shortcut-XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return posix::resultFromErrno<Result>(errno);
    int error = 0;
    // mkostemp gives access to the owner only, so fchmod opens reading to others. The data is
    // flushed before the rename, so that the new name does not refer to unwritten content after a
    // crash. EIO stands in for a zero errno, because zero means success below.
    if (::fchmod(fd, 0644) != 0 || !posix::writeAll(fd, contents.data(), contents.size()) || ::fsync(fd) != 0)
        error = errno ? errno : EIO;
    if (::close(fd) != 0 && error == 0)
        error = errno;
    if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0)
        error = errno;
    if (error != 0) {
        ::unlink(temporary.c_str());
        return posix::resultFromErrno<Result>(error);
    }
    // The rename is recorded in the folder, so the folder is flushed too. A failure here is
    // ignored, since the new file is already in place.
    const int folder = ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
    return Result::Success;
}

// Sets result only when it returns false; contents may then hold just the part read so far.
bool readWholeFile(const std::string &path, std::string &contents, Result &result)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        result = posix::resultFromErrno<Result>(errno);
        return false;
    }
    contents.clear();
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // Opening a folder for reading succeeds and only read reports EISDIR; a folder is not
            // a shortcut, so that is Failed.
            result = errno == EISDIR ? Result::Failed : posix::resultFromErrno<Result>(errno);
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;
        contents.append(buffer, static_cast<std::size_t>(n));
        // Exactly 1 MiB is accepted and one byte more is refused. The check follows the append, so
        // contents can pass the limit by at most one buffer.
        if (contents.size() > 1024 * 1024) {
            result = Result::Failed;
            ::close(fd);
            return false;
        }
    }
    ::close(fd);
    return true;
}

// Reads line by line and keeps keys of the Desktop Entry group only. fields is cleared first, so a
// false return leaves it with defaults and whatever was read before the bad line.
bool parseFields(const std::string &contents, ShellLinkFields &fields)
{
    fields = ShellLinkFields();
    bool inGroup = false;
    bool sawGroup = false;
    bool sawExec = false;
    std::size_t start = 0;
    while (start < contents.size()) {
        std::size_t end = contents.find('\n', start);
        if (end == std::string::npos)
            end = contents.size();
        std::string line = contents.substr(start, end - start);
        start = end + 1;
        if (line.empty() || line[0] == '#')
            continue;
        if (line[0] == '[') {
            // Another group's header switches reading off until a matching header comes, so keys
            // of other groups cannot overwrite the link's own.
            inGroup = line == GroupHeader;
            sawGroup = sawGroup || inGroup;
            continue;
        }
        if (!inGroup)
            continue;
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos)
            return false;
        std::string key = line.substr(0, equals);
        while (!key.empty() && isBlank(key.back()))
            key.pop_back();
        std::size_t valueStart = equals + 1;
        // These blanks are dropped before unescaping, so a leading blank that escapeValue wrote as
        // \s survives.
        while (valueStart < line.size() && isBlank(line[valueStart]))
            ++valueStart;
        std::string value;
        // Runs for unknown keys as well, so a bad escape under a key that is otherwise ignored
        // still rejects the file.
        if (!unescapeValue(line.substr(valueStart), value))
            return false;
        if (key == "Exec") {
            std::vector<std::string> arguments;
            if (!splitExecLine(value, arguments) || arguments.empty())
                return false;
            fields.targetPath = fromUtf8(arguments.front());
            for (std::size_t i = 1; i < arguments.size(); ++i)
                fields.arguments.push_back(fromUtf8(arguments[i]));
            sawExec = true;
        } else if (key == "Path") {
            fields.workingDirectory = fromUtf8(value);
        } else if (key == "Comment") {
            fields.description = fromUtf8(value);
        } else if (key == "Icon") {
            fields.iconPath = fromUtf8(value);
        } else if (key == "X-IconIndex") {
            fields.iconIndex = std::atoi(value.c_str());
        } else if (key == "X-AppUserModelID") {
            fields.appUserModelId = fromUtf8(value);
        }
    }
    return sawGroup && sawExec;
}

} // namespace

// Counts nested entries: entering SingleThreaded twice gives Success, then AlreadyEntered, with
// entries at 2, and two leaveApartment calls bring the thread back to None.
Result enterApartment(Apartment apartment)
{
    if (apartment == Apartment::None)
        return Result::Failed;
    if (t_apartment.entries == 0) {
        t_apartment.kind = apartment;
        t_apartment.entries = 1;
        return Result::Success;
    }
    if (t_apartment.kind != apartment)
        return Result::ChangedMode;
    ++t_apartment.entries;
    return Result::AlreadyEntered;
}

void leaveApartment()
{
    // A surplus call is ignored. Otherwise the count would fall to -1 and the next enterApartment
    // would answer ChangedMode.
    if (t_apartment.entries == 0)
        return;
    if (--t_apartment.entries == 0)
        t_apartment.kind = Apartment::None;
}

Apartment currentApartment()
{
    return t_apartment.kind;
}

Result PropertyValue::fromString(const std::u16string &text, PropertyValue &value)
{
    value.m_text = text;
    return Result::Success;
}

// Keeps the identity in this store object; the shared link changes only in commit.
Result PropertyStore::setValue(PropertyKey key, const PropertyValue &value)
{
    if (!m_link || key != PropertyKey::AppUserModelId)
        return Result::Failed;
    m_hasAppUserModelId = true;
    m_appUserModelId = value.text();
    return Result::Success;
}

Result PropertyStore::commit()
{
    if (!m_link)
        return Result::Failed;
    // Without a prior setValue, commit succeeds and leaves the link's identity alone. The flag
    // tells that case from an identity set to empty text.
    if (m_hasAppUserModelId)
        m_link->fields.appUserModelId = m_appUserModelId;
    return Result::Success;
}

Result PersistFile::save(const std::u16string &path)
{
    if (!m_link || path.empty() || hasNul(path) || !representable(m_link->fields))
        return Result::Failed;
    const std::string target = toUtf8(path);
    return writeFileAtomically(target, desktopEntry(m_link->fields, target));
}

// A fresh LinkData replaces the one link held; stores and files queried earlier keep the former
// one alive.
Result ShellLink::create(ShellLink &link)
{
    if (currentApartment() == Apartment::None)
        return Result::NotInitialized;
    link.m_link = std::make_shared<LinkData>();
    return Result::Success;
}

Result ShellLink::setPath(const std::u16string &path)
{
    if (!m_link)
        return Result::Failed;
    m_link->fields.targetPath = path;
    return Result::Success;
}

Result ShellLink::setArguments(const std::vector<std::u16string> &arguments)
{
    if (!m_link)
        return Result::Failed;
    m_link->fields.arguments = arguments;
    return Result::Success;
}

Result ShellLink::setWorkingDirectory(const std::u16string &folder)
{
    if (!m_link)
        return Result::Failed;
    m_link->fields.workingDirectory = folder;
    return Result::Success;
}

Result ShellLink::setDescription(const std::u16string &text)
{
    if (!m_link)
        return Result::Failed;
    m_link->fields.description = text;
    return Result::Success;
}

Result ShellLink::setIconLocation(const std::u16string &path, int index)
{
    if (!m_link)
        return Result::Failed;
    m_link->fields.iconPath = path;
    m_link->fields.iconIndex = index;
    return Result::Success;
}

Result ShellLink::queryPropertyStore(PropertyStore &store) const
{
    if (!m_link)
        return Result::Failed;
    // A fresh store drops a value that was set through the same object but not committed.
    store = PropertyStore();
    store.m_link = m_link;
    return Result::Success;
}

Result ShellLink::queryPersistFile(PersistFile &file) const
{
    if (!m_link)
        return Result::Failed;
    file.m_link = m_link;
    return Result::Success;
}

Result readShellLink(const std::u16string &path, ShellLinkFields &fields)
{
    std::string contents;
    Result result = Result::Failed;
    // A path with a NUL skips readWholeFile, so the preset Failed is what the caller gets.
    if (hasNul(path) || !readWholeFile(toUtf8(path), contents, result))
        return result;
    return parseFields(contents, fields) ? Result::Success : Result::Failed;
}

} // namespace platform::shell
