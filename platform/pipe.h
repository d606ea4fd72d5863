#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::pipe {

// An open descriptor (POSIX) or handle (Windows, pointer-sized); -1 for none, as
// INVALID_HANDLE_VALUE.
#ifdef _WIN32
using NativeHandle = std::intptr_t;
#else
using NativeHandle = int;
#endif

// Named pipes of the "\\.\pipe\<name>" namespace, local clients only, message mode, one instance
// per name. The server only reads (inbound); the client only writes.
enum class Result {
    Success,
    NotFound,     // no instance of the pipe exists (or it went away while opening)
    Timeout,      // instances exist but none became free in time
    Busy,         // the only instance serves another client, or the name is already taken
    AccessDenied, // the pipe's access rule does not admit the caller
    MoreData,     // read: the message goes on; read again for the rest
    BrokenPipe,   // the other end has closed and nothing is left to read
    InvalidName,  // not a local pipe name, or too long
    Failed,       // anything else
};

const char *resultName(Result result);

// Who may open a pipe, from an SDDL text with a DACL of access-allowed entries, such as
// "D:P(A;;GRGW;;;SY)(A;;GRGW;;;BA)". Trustees understood: SY (LocalSystem), BA (Administrators),
// WD (Everyone); rights: GR, GW, GA.
class AccessRule
{
public:
    static std::optional<AccessRule> fromSddl(const std::u16string &sddl);

    // Whether a caller with this effective user id may open the pipe for writing.
    bool admitsWriter(unsigned int effectiveUserId) const;

    // The text the rule was read from; Windows hands it to the kernel as the pipe's DACL.
    const std::u16string &sddl() const { return m_sddl; }

private:
    struct Entry {
        bool privilegedOnly = true; // SY and BA; false for WD
        bool write = false;
    };
    std::vector<Entry> m_entries;
    std::u16string m_sddl;
};

// One server instance of a pipe. Owns its handles and closes them on destruction.
class ServerPipe
{
public:
    ServerPipe() = default;
    ~ServerPipe();
    ServerPipe(ServerPipe &&other) noexcept;
    ServerPipe &operator=(ServerPipe &&other) noexcept;
    ServerPipe(const ServerPipe &) = delete;
    ServerPipe &operator=(const ServerPipe &) = delete;

    // Creates the instance; Busy when the name already has one.
    static Result create(const std::u16string &name, const AccessRule &rule, ServerPipe &pipe);

    bool isOpen() const { return m_listener >= 0; }
    void close();

    // Blocks until a client that the access rule admits has opened the pipe. Refused clients
    // never get here: their open fails at once, and they never hold the instance.
    Result connect();
    // Process id of the connected client, as it was when it opened the pipe.
    std::optional<long> clientProcessId() const;
    // Full path of the client's executable, taken when it connected. The POSIX backend takes it
    // while the client's open waits for the server (or from its first message, where the server
    // may not look at the client's process), so that a client that writes and exits at once is
    // still known (and its id never reused); Windows looks it up right after the connection.
    std::optional<std::u16string> clientImagePath() const;
    // Reads up to size bytes of the current message. Success when the message ends within them,
    // MoreData when it goes on; BrokenPipe once the client has closed and nothing is left.
    Result read(void *buffer, std::size_t size, std::size_t *bytesRead);
    // Inbound: nothing waits in our direction, so this returns at once.
    Result flush();
    // Drops the connection; the instance needs no new client after this (close it).
    Result disconnect();

private:
    NativeHandle m_listener = -1;
    NativeHandle m_connection = -1; // on Windows the connected instance itself
    long m_clientProcessId = 0;
    std::optional<std::u16string> m_clientImagePath;
    AccessRule m_rule;
    std::vector<unsigned char> m_pending; // rest of a message longer than the last read
    std::size_t m_pendingOffset = 0;
};

// Waits until an instance of the pipe is free for a client, up to timeoutMs. NotFound at once when
// no instance exists; Timeout when instances exist but none became free in time.
Result waitForInstance(const std::u16string &name, int timeoutMs);

// The client end, opened for writing.
class ClientPipe
{
public:
    ClientPipe() = default;
    ~ClientPipe();
    ClientPipe(ClientPipe &&other) noexcept;
    ClientPipe &operator=(ClientPipe &&other) noexcept;
    ClientPipe(const ClientPipe &) = delete;
    ClientPipe &operator=(const ClientPipe &) = delete;

    // Opens a free instance; AccessDenied when the pipe's access rule refuses the caller, Busy when
    // another client holds the instance or the server does not answer within 2 s, NotFound when
    // no instance exists.
    static Result open(const std::u16string &name, ClientPipe &pipe);

    bool isOpen() const { return m_socket >= 0; }
    void close();

    // Process id of the server that created the instance.
    std::optional<long> serverProcessId() const;
    // Whether the server that created the instance belongs to the session: on Windows its
    // session (GetNamedPipeServerSessionId); on Linux whether it runs as the user that logind
    // records for the session (a session id in a process's environment proves nothing).
    bool serverBelongsToSession(std::uint32_t sessionId) const;
    // Writes one message; gives up with Timeout when the server takes none for 2 s.
    Result write(const void *data, std::size_t size, std::size_t *bytesWritten);

private:
    NativeHandle m_socket = -1;
    long m_serverProcessId = 0;
};

} // namespace platform::pipe
