#pragma once

#include <cstdint>
#include <string>

namespace platform::session {

// The id that stands for "no session", as on Windows.
constexpr std::uint32_t NoSession = 0xFFFFFFFFu;

// The session attached to the physical console, or NoSession when none is.
std::uint32_t activeConsoleSessionId();

// The session of a process (NoSession when it belongs to none); false when the process cannot
// be inspected.
bool processIdToSessionId(long processId, std::uint32_t *sessionId);

long currentProcessId();

} // namespace platform::session
