// What both backends share: result names, the reading of the pipe's access rule and the
// ownership of the pipe ends and what they learnt of their peer (each backend closes its own
// handles).
#include "platform/pipe.h"

#include <utility>

namespace platform::pipe {

const char *resultName(Result result)
{
    switch (result) {
    case Result::Success: return "Success";
    case Result::NotFound: return "NotFound";
    case Result::Timeout: return "Timeout";
    case Result::Busy: return "Busy";
    case Result::AccessDenied: return "AccessDenied";
    case Result::MoreData: return "MoreData";
    case Result::BrokenPipe: return "BrokenPipe";
    case Result::InvalidName: return "InvalidName";
    case Result::Failed: return "Failed";
    }
    // Reached only by a value outside the enumeration, so the caller gets a printable name even
    // then.
    return "Failed";
}

// Strict: an entry it does not understand rejects the whole text, so no rule is built from part of
// it. "D:P(A;;GRGW;;;SY)" skips the P, splits into six fields and gives one privileged entry with
// write. "D:" alone gives a rule without entries, which admits no writer.
std::optional<AccessRule> AccessRule::fromSddl(const std::u16string &sddl)
{
    std::size_t position = 0;
    if (sddl.compare(0, 2, u"D:") != 0)
        return std::nullopt;
    position = 2;
    // DACL flags (protected, auto-inherit) do not change who may open.
    while (position < sddl.size() && std::u16string(u"PAIR").find(sddl[position]) != std::u16string::npos)
        ++position;
    AccessRule rule;
    while (position < sddl.size()) {
        if (sddl[position] != u'(')
            return std::nullopt;
        const std::size_t end = sddl.find(u')', position);
        if (end == std::u16string::npos)
            return std::nullopt;
        // type;flags;rights;object;inherited object;trustee
        std::vector<std::u16string> fields;
        std::size_t start = position + 1;
        // Empty fields are kept, so "A;;GRGW;;;SY" counts six. A separator past the closing
        // parenthesis belongs to a later entry and ends this one's last field.
        for (;;) {
            const std::size_t separator = sddl.find(u';', start);
            if (separator == std::u16string::npos || separator > end) {
                fields.push_back(sddl.substr(start, end - start));
                break;
            }
            fields.push_back(sddl.substr(start, separator - start));
            start = separator + 1;
        }
        // The count is tested first because the checks after it index the fields.
        if (fields.size() != 6 || fields[0] != u"A" || !fields[1].empty() || !fields[3].empty() || !fields[4].empty())
            return std::nullopt;
        Entry entry;
        const std::u16string &rights = fields[2];
        if (rights.empty() || rights.size() % 2 != 0)
            return std::nullopt;
        // GRGW is read as GR, then GW. GR is accepted but leaves write false.
        for (std::size_t i = 0; i < rights.size(); i += 2) {
            const std::u16string right = rights.substr(i, 2);
            if (right == u"GW" || right == u"GA")
                entry.write = true;
            else if (right != u"GR")
                return std::nullopt;
        }
        if (fields[5] == u"WD")
            entry.privilegedOnly = false;
        else if (fields[5] != u"SY" && fields[5] != u"BA")
            return std::nullopt;
        rule.m_entries.push_back(entry);
        position = end + 1;
    }
    rule.m_sddl = sddl;
    return rule;
}

// User id 0 stands for both SY and BA: with only privileged write entries, 0 is admitted and 1000
// is not.
bool AccessRule::admitsWriter(unsigned int effectiveUserId) const
{
    for (const Entry &entry : m_entries) {
        if (entry.write && (!entry.privilegedOnly || effectiveUserId == 0))
            return true;
    }
    return false;
}

ServerPipe::~ServerPipe()
{
    close();
}

// The handles already hold -1 from their initialisers, so the close inside the assignment has
// nothing to release.
ServerPipe::ServerPipe(ServerPipe &&other) noexcept
{
    *this = std::move(other);
}

ServerPipe &ServerPipe::operator=(ServerPipe &&other) noexcept
{
    if (this != &other) {
        // The old handles must be closed before they are overwritten, or they would leak.
        close();
        m_listener = other.m_listener;
        m_connection = other.m_connection;
        m_clientProcessId = other.m_clientProcessId;
        m_clientImagePath = std::move(other.m_clientImagePath);
        m_rule = std::move(other.m_rule);
        // The unread rest moves with its offset, so a message read halfway goes on from the new
        // object.
        m_pending = std::move(other.m_pending);
        m_pendingOffset = other.m_pendingOffset;
        // The source gives up its handles, else both destructors would close the same ones.
        other.m_listener = -1;
        other.m_connection = -1;
        other.m_clientProcessId = 0;
    }
    return *this;
}

ClientPipe::~ClientPipe()
{
    close();
}

ClientPipe::ClientPipe(ClientPipe &&other) noexcept
{
    *this = std::move(other);
}

ClientPipe &ClientPipe::operator=(ClientPipe &&other) noexcept
{
    if (this != &other) {
        close();
        m_socket = other.m_socket;
        m_serverProcessId = other.m_serverProcessId;
        other.m_socket = -1;
        other.m_serverProcessId = 0;
    }
    return *this;
}

// No id without a connection; zero or less counts as unknown.
std::optional<long> ServerPipe::clientProcessId() const
{
    if (m_connection < 0 || m_clientProcessId <= 0)
        return std::nullopt;
    return m_clientProcessId;
}

// Can be empty during a connection too, when no path was learnt.
std::optional<std::u16string> ServerPipe::clientImagePath() const
{
    if (m_connection < 0)
        return std::nullopt;
    return m_clientImagePath;
}

std::optional<long> ClientPipe::serverProcessId() const
{
    if (m_socket < 0 || m_serverProcessId <= 0)
        return std::nullopt;
    return m_serverProcessId;
}

} // namespace platform::pipe
