// What both backends share: result names and the reading of the pipe's access rule.
#include "platform/pipe.h"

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
    return "Failed";
}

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
        for (;;) {
            const std::size_t separator = sddl.find(u';', start);
            if (separator == std::u16string::npos || separator > end) {
                fields.push_back(sddl.substr(start, end - start));
                break;
            }
            fields.push_back(sddl.substr(start, separator - start));
            start = separator + 1;
        }
        if (fields.size() != 6 || fields[0] != u"A" || !fields[1].empty() || !fields[3].empty() || !fields[4].empty())
            return std::nullopt;
        Entry entry;
        const std::u16string &rights = fields[2];
        if (rights.empty() || rights.size() % 2 != 0)
            return std::nullopt;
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

bool AccessRule::admitsWriter(unsigned int effectiveUserId) const
{
    for (const Entry &entry : m_entries) {
        if (entry.write && (!entry.privilegedOnly || effectiveUserId == 0))
            return true;
    }
    return false;
}

} // namespace platform::pipe
