#pragma once

// What logind records about sessions, for the POSIX backends; not part of the layer's interface.

#include <cstdint>
#include <optional>
#include <string>

namespace platform {
namespace posix {

// logind's runtime folder: PLATFORM_LOGIND_RUNTIME_DIR, else /run/systemd.
std::string logindRuntimeFolder();

// The user whom logind records for the session (the UID line of sessions/<id>); none when the
// session is unknown.
std::optional<unsigned int> logindSessionUser(std::uint32_t sessionId);

} // namespace posix
} // namespace platform
