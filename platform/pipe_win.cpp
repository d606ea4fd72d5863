// Placeholder so that the Windows build links: every call fails until the Win32 backend lands.
#include "platform/pipe.h"

namespace platform::pipe {

const char *resultName(Result) { return "Failed"; }
std::optional<AccessRule> AccessRule::fromSddl(const std::u16string &) { return std::nullopt; }
bool AccessRule::admitsWriter(unsigned int) const { return false; }
ServerPipe::~ServerPipe() { close(); }
ServerPipe::ServerPipe(ServerPipe &&other) noexcept { *this = std::move(other); }
ServerPipe &ServerPipe::operator=(ServerPipe &&other) noexcept
{
    m_listener = other.m_listener;
    other.m_listener = -1;
    return *this;
}
Result ServerPipe::create(const std::u16string &, const AccessRule &, ServerPipe &) { return Result::Failed; }
void ServerPipe::close() { m_listener = -1; }
Result ServerPipe::connect() { return Result::Failed; }
std::optional<long> ServerPipe::clientProcessId() const { return std::nullopt; }
std::optional<std::u16string> ServerPipe::clientImagePath() const { return std::nullopt; }
Result ServerPipe::read(void *, std::size_t, std::size_t *) { return Result::Failed; }
Result ServerPipe::flush() { return Result::Failed; }
Result ServerPipe::disconnect() { return Result::Failed; }
Result waitForInstance(const std::u16string &, int) { return Result::Failed; }
ClientPipe::~ClientPipe() { close(); }
ClientPipe::ClientPipe(ClientPipe &&other) noexcept { *this = std::move(other); }
ClientPipe &ClientPipe::operator=(ClientPipe &&other) noexcept
{
    m_socket = other.m_socket;
    other.m_socket = -1;
    return *this;
}
Result ClientPipe::open(const std::u16string &, ClientPipe &) { return Result::Failed; }
void ClientPipe::close() { m_socket = -1; }
std::optional<long> ClientPipe::serverProcessId() const { return std::nullopt; }
Result ClientPipe::write(const void *, std::size_t, std::size_t *) { return Result::Failed; }

} // namespace platform::pipe
