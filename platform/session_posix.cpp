/*
 * Answers session questions from logind's runtime files and from process environments, without
 * calling logind itself. Seat and session files are scanned line by line for one KEY=value entry,
 * and the first match decides. Text that becomes a session id goes through one strict parser, so
 * the console's id and a process's id follow the same rules. Nothing is cached: each call reads
 * the current state, and a missing seat or session file looks the same as one without the entry.
 */
#include "platform/session.h"

#include "platform/logind_posix.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace platform::posix {

// An unset and an empty variable both lead to the default folder.
std::string logindRuntimeFolder()
{
    const char *folder = std::getenv("PLATFORM_LOGIND_RUNTIME_DIR");
    return folder && *folder ? folder : "/run/systemd";
}

std::optional<unsigned int> logindSessionUser(std::uint32_t sessionId)
{
    if (sessionId == session::NoSession)
        return std::nullopt;
    std::ifstream session(logindRuntimeFolder() + "/sessions/" + std::to_string(sessionId));
    std::string line;
    while (std::getline(session, line)) {
        if (line.compare(0, 4, "UID=") != 0)
            continue;
        const std::string digits = line.substr(4);
        // Ten digits are enough for the largest accepted id, 4294967294, and the limit also keeps
        // stoull from overflowing and throwing.
        if (digits.empty() || digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        const unsigned long long value = std::stoull(digits);
        if (value > 0xFFFFFFFEull) // (uid_t)-1 names nobody
            return std::nullopt;
        return static_cast<unsigned int>(value);
    }
    return std::nullopt;
}

} // namespace platform::posix

// A session is a logind session: a process's is the numeric XDG_SESSION_ID of its environment,
// the console's is the active session of seat0. logind also names sessions such as "c1" (greeters):
// they have no number and count as none.
namespace platform::session {
namespace {

// Accepts decimal digits only: "42" builds 4, then 42, while "c1" fails at its first character.
// Ten digits always fit the 64-bit sum, and 4294967295 or more becomes NoSession.
std::uint32_t sessionFromText(const std::string &text)
{
    if (text.empty() || text.size() > 10)
        return NoSession;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return NoSession;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value >= NoSession ? NoSession : static_cast<std::uint32_t>(value);
}

} // namespace


std::uint32_t activeConsoleSessionId()
{
    std::ifstream seat(posix::logindRuntimeFolder() + "/seats/seat0");
    std::string line;
    while (std::getline(seat, line)) {
        // The equals sign is part of the comparison, so a line such as "ACTIVE_UID=1000" does not
        // match.
        if (line.compare(0, 7, "ACTIVE=") == 0)
            return sessionFromText(line.substr(7));
    }
    return NoSession;
}

// For a positive processId the caller must pass a valid sessionId. It is left untouched when the
// result is false.
bool processIdToSessionId(long processId, std::uint32_t *sessionId)
{
    if (processId <= 0)
        return false;
    if (processId == currentProcessId()) {
        // The live environment: it may have changed since the process started.
        const char *value = std::getenv("XDG_SESSION_ID");
        *sessionId = value ? sessionFromText(value) : NoSession;
        return true;
    }
    std::ifstream environ("/proc/" + std::to_string(processId) + "/environ", std::ios::binary);
    if (!environ)
        return false;
    const std::string block((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
    if (environ.bad())
        return false;
    *sessionId = NoSession;
    static const std::string SessionVariable = "XDG_SESSION_ID=";
    std::size_t start = 0;
    while (start < block.size()) {
        // Entries end with a NUL; a last one without it runs to the end of the block.
        std::size_t end = block.find('\0', start);
        if (end == std::string::npos)
            end = block.size();
        // Matches only at the start of an entry, so "OLD_XDG_SESSION_ID=5" is passed over. For
        // "XDG_SESSION_ID=42" from 100 to 117, the value's length is 117 - 100 - 15 = 2.
        if (block.compare(start, SessionVariable.size(), SessionVariable) == 0) {
            *sessionId = sessionFromText(block.substr(start + SessionVariable.size(), end - start - SessionVariable.size()));
            break;
        }
        start = end + 1;
    }
    return true;
}

long currentProcessId()
{
    return static_cast<long>(::getpid());
}

} // namespace platform::session
