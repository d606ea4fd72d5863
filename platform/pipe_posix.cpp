#include "platform/pipe.h"

#include "platform/logind_posix.h"
#include "platform/posix_io.h"
#include "platform/process_image.h"
#include "platform/text_conversion.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

// A pipe instance is a listening SOCK_SEQPACKET socket in the abstract namespace. The server looks
// at a connection's credentials the moment it accepts it: one that the access rule refuses gets
// its answer at once and is closed, so it never holds the instance (a wait learns that the
// instance is free, an open that it is refused). An admitted connection opens with one byte: a
// wait only asks whether the instance is free, an open asks for it, each once the server has
// said that it listens. The client's messages carry
// its own executable as a descriptor, for a server in a user's session, which may not read
// /proc/PID/exe of a root client (the only kind the notifier's rule admits); the client sends
// them only after it has made sure of the server. Every step of the client has a deadline, so a
// server that never accepts or never answers costs it time, not its thread.
namespace platform::pipe {
namespace {

constexpr char Ready = 'R';
constexpr char WaitRequest = 'W';
constexpr char OpenRequest = 'O';
constexpr char InstanceFree = 'F';
constexpr char Admitted = 'A';
constexpr char Denied = 'D';

constexpr int RequestTimeoutMs = 1000;      // an admitted client that says nothing is dropped
constexpr int OpenVerdictTimeoutMs = 2000;  // an open that finds the instance busy gives up
constexpr int WriteTimeoutMs = 2000;        // a server that takes no message
constexpr int WaitRetryPauseMs = 10;
constexpr int NameTakenRetryMs = 250;
constexpr int ListenBacklog = 16;

using Clock = std::chrono::steady_clock;

bool startsWithIgnoringCase(const std::u16string &text, const std::u16string &prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char16_t c = text[i];
        if (c >= u'A' && c <= u'Z')
            c = static_cast<char16_t>(c - u'A' + u'a');
        if (c != prefix[i])
            return false;
    }
    return true;
}

// Pipe names are case-insensitive: the abstract name carries the folded spelling.
std::optional<sockaddr_un> socketAddress(const std::u16string &name, socklen_t *length)
{
    static const std::u16string LocalPrefix = u"\\\\.\\pipe\\";
    if (!startsWithIgnoringCase(name, LocalPrefix) || name.size() == LocalPrefix.size())
        return std::nullopt;
    std::u16string rest = name.substr(LocalPrefix.size());
    for (char16_t &c : rest) {
        if (c >= u'A' && c <= u'Z')
            c = static_cast<char16_t>(c - u'A' + u'a');
    }
    const char *space = std::getenv("PLATFORM_PIPE_NAMESPACE");
    const std::string abstractName = std::string(space && *space ? space : "platform-pipe") + "/" + toUtf8(rest);

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (abstractName.size() + 1 > sizeof(address.sun_path))
        return std::nullopt;
    address.sun_path[0] = '\0';
    std::memcpy(address.sun_path + 1, abstractName.data(), abstractName.size());
    *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + abstractName.size());
    return address;
}

void closeDescriptor(int &fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

std::optional<ucred> peerCredentials(int fd)
{
    ucred credentials{};
    socklen_t size = sizeof(credentials);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof(credentials))
        return std::nullopt;
    return credentials;
}

// Never waits: a peer that reads nothing must not hold the sender.
bool sendByte(int fd, char byte)
{
    return ::send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1;
}

int millisecondsLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// One message with the caller's own executable attached as a descriptor (when it can be opened),
// without blocking.
ssize_t sendWithExecutable(int fd, const void *data, std::size_t size)
{
    const posix::FileDescriptor executable(::open("/proc/self/exe", O_PATH | O_CLOEXEC));
    iovec part{const_cast<void *>(data), size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    if (executable.valid()) {
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        cmsghdr *header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        const int passed = executable.get();
        std::memcpy(CMSG_DATA(header), &passed, sizeof(int));
    }
    return ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Reads (or, with MSG_PEEK, looks at) the first byte of the next message; the first descriptor
// that came with it goes to *passed, any other is closed.
ssize_t receiveByteWithDescriptor(int fd, char *byte, posix::FileDescriptor *passed, int flags = 0)
{
    iovec data{byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    const ssize_t got = ::recvmsg(fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC | flags);
    if (got < 0)
        return got;
    for (cmsghdr *header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS)
            continue;
        const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int descriptor = -1;
            std::memcpy(&descriptor, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
            if (passed && !passed->valid())
                passed->reset(descriptor);
            else
                ::close(descriptor);
        }
    }
    return got;
}

std::optional<std::u16string> pathOfDescriptor(int fd)
{
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    char target[PATH_MAX];
    const ssize_t length = ::readlink(link.c_str(), target, sizeof(target));
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof(target))
        return std::nullopt;
    return fromUtf8(std::string(target, static_cast<std::size_t>(length)));
}

enum class ByteOutcome { Received, Closed, TimedOut };

// One byte message from the peer within timeoutMs (or, with MSG_PEEK, a look at the next
// message's first byte), with the descriptor that it may carry; Closed when the peer went away.
ByteOutcome receiveByte(int fd, int timeoutMs, char *byte, posix::FileDescriptor *passed = nullptr, int flags = 0)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        pollfd entry{fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, millisecondsLeft(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0)
            return ByteOutcome::TimedOut;
        if (ready < 0)
            return ByteOutcome::Closed;
        const ssize_t got = receiveByteWithDescriptor(fd, byte, passed, flags);
        if (got == 1)
            return ByteOutcome::Received;
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        return ByteOutcome::Closed;
    }
}

// Waits up to timeoutMs for an admitted client's first message and, without taking it, for the
// executable whose descriptor the message carries; false when no message came.
bool firstMessageArrives(int fd, int timeoutMs, std::optional<std::u16string> *executable)
{
    char byte = 0;
    posix::FileDescriptor passed;
    if (receiveByte(fd, timeoutMs, &byte, &passed, MSG_PEEK) != ByteOutcome::Received)
        return false;
    if (passed.valid())
        *executable = pathOfDescriptor(passed.get());
    return true;
}

enum class ConnectOutcome { Connected, NoListener, Full, Failed };

// A connection that does not block: a listener whose queue is full (a server that does not
// accept) is tried again until the deadline.
ConnectOutcome connectSocket(const sockaddr_un &address, socklen_t length, Clock::time_point deadline, int *fd)
{
    for (;;) {
        *fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (*fd < 0)
            return ConnectOutcome::Failed;
        int result = 0;
        do {
            result = ::connect(*fd, reinterpret_cast<const sockaddr *>(&address), length);
        } while (result != 0 && errno == EINTR);
        if (result == 0)
            return ConnectOutcome::Connected;
        const int error = errno;
        closeDescriptor(*fd);
        if (error == ECONNREFUSED || error == ENOENT)
            return ConnectOutcome::NoListener;
        if (error != EAGAIN)
            return ConnectOutcome::Failed;
        if (Clock::now() >= deadline)
            return ConnectOutcome::Full;
        std::this_thread::sleep_for(std::chrono::milliseconds(WaitRetryPauseMs));
    }
}

// The request of an admitted connection. The server speaks first, so that a client never has a
// byte unread when its connection is closed (which would reset it and lose the answer); none when
// the client says nothing in time.
std::optional<char> admittedRequest(int fd)
{
    char request = 0;
    if (!sendByte(fd, Ready) || receiveByte(fd, RequestTimeoutMs, &request) != ByteOutcome::Received)
        return std::nullopt;
    if (request != WaitRequest && request != OpenRequest)
        sendByte(fd, Denied);
    return request;
}

// Admits an open and learns the client's executable: from its process while its open waits for the
// verdict (so its id still names it), else from the descriptor its first message carries. A client
// that then goes without a word is dropped, as one that never asks.
bool admitOpen(int fd, long processId, std::optional<std::u16string> *image)
{
    *image = processImagePath(processId);
    if (!sendByte(fd, Admitted))
        return false;
    return *image || firstMessageArrives(fd, RequestTimeoutMs, image);
}

} // namespace

Result ServerPipe::create(const std::u16string &name, const AccessRule &rule, ServerPipe &pipe)
{
    pipe.close();
    socklen_t length = 0;
    const std::optional<sockaddr_un> address = socketAddress(name, &length);
    if (!address)
        return Result::InvalidName;
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return Result::Failed;
    // A closed instance's name stays taken while a child forked in the meantime still holds a copy
    // of its socket (until that child's exec closes it), so a taken name is tried again briefly.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(NameTakenRetryMs);
    while (::bind(fd, reinterpret_cast<const sockaddr *>(&*address), length) != 0) {
        const int error = errno;
        if (error == EADDRINUSE && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(WaitRetryPauseMs));
            continue;
        }
        closeDescriptor(fd);
        return error == EADDRINUSE ? Result::Busy : Result::Failed;
    }
    if (::listen(fd, ListenBacklog) != 0) {
        closeDescriptor(fd);
        return Result::Failed;
    }
    pipe.m_listener = fd;
    pipe.m_rule = rule;
    return Result::Success;
}

void ServerPipe::close()
{
    closeDescriptor(m_connection);
    closeDescriptor(m_listener);
    m_clientProcessId = 0;
    m_clientImagePath.reset();
    m_pending.clear();
    m_pendingOffset = 0;
}

Result ServerPipe::connect()
{
    if (m_listener < 0)
        return Result::Failed;
    if (m_connection >= 0)
        return Result::Busy;
    for (;;) {
        int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return Result::Failed;
        }
        const std::optional<ucred> credentials = peerCredentials(fd);
        // A refused client is answered before it may say anything, and never holds the instance:
        // a wait takes this as "free", an open as "refused".
        if (!credentials || !m_rule.admitsWriter(credentials->uid)) {
            sendByte(fd, Denied);
            closeDescriptor(fd);
            continue;
        }
        const std::optional<char> request = admittedRequest(fd);
        if (request == WaitRequest)
            sendByte(fd, InstanceFree);
        std::optional<std::u16string> image;
        if (request != OpenRequest || !admitOpen(fd, static_cast<long>(credentials->pid), &image)) {
            closeDescriptor(fd);
            continue;
        }
        m_connection = fd;
        m_clientProcessId = static_cast<long>(credentials->pid);
        m_clientImagePath = std::move(image);
        return Result::Success;
    }
}

Result ServerPipe::read(void *buffer, std::size_t size, std::size_t *bytesRead)
{
    *bytesRead = 0;
    if (m_connection < 0)
        return Result::Failed;
    if (m_pendingOffset >= m_pending.size()) {
        m_pending.clear();
        m_pendingOffset = 0;
        ssize_t length = 0;
        do {
            // MSG_TRUNC with a peek gives the whole length of the next message.
            length = ::recv(m_connection, nullptr, 0, MSG_PEEK | MSG_TRUNC);
        } while (length < 0 && errno == EINTR);
        if (length == 0)
            return Result::BrokenPipe;
        if (length < 0)
            return errno == ECONNRESET ? Result::BrokenPipe : Result::Failed;
        m_pending.resize(static_cast<std::size_t>(length));
        ssize_t got = 0;
        do {
            got = ::recv(m_connection, m_pending.data(), m_pending.size(), 0);
        } while (got < 0 && errno == EINTR);
        if (got != length) {
            m_pending.clear();
            return Result::Failed;
        }
    }
    const std::size_t left = m_pending.size() - m_pendingOffset;
    const std::size_t count = left < size ? left : size;
    std::memcpy(buffer, m_pending.data() + m_pendingOffset, count);
    m_pendingOffset += count;
    *bytesRead = count;
    return m_pendingOffset < m_pending.size() ? Result::MoreData : Result::Success;
}

Result ServerPipe::flush()
{
    return m_connection >= 0 ? Result::Success : Result::Failed;
}

Result ServerPipe::disconnect()
{
    if (m_connection < 0)
        return Result::Failed;
    closeDescriptor(m_connection);
    m_clientProcessId = 0;
    m_clientImagePath.reset();
    m_pending.clear();
    m_pendingOffset = 0;
    return Result::Success;
}

Result waitForInstance(const std::u16string &name, int timeoutMs)
{
    socklen_t length = 0;
    const std::optional<sockaddr_un> address = socketAddress(name, &length);
    if (!address)
        return Result::InvalidName;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
    bool instanceSeen = false;
    for (;;) {
        int fd = -1;
        const ConnectOutcome outcome = connectSocket(*address, length, deadline, &fd);
        if (outcome == ConnectOutcome::Failed)
            return Result::Failed;
        if (outcome == ConnectOutcome::Full)
            return Result::Timeout;
        if (outcome == ConnectOutcome::NoListener) {
            // The instance we queued for was closed; its successor may come while we still wait.
            if (!instanceSeen)
                return Result::NotFound;
            if (Clock::now() >= deadline)
                return Result::Timeout;
            std::this_thread::sleep_for(std::chrono::milliseconds(WaitRetryPauseMs));
            continue;
        }
        instanceSeen = true;
        char answer = 0;
        ByteOutcome reply = receiveByte(fd, millisecondsLeft(deadline), &answer);
        if (reply == ByteOutcome::Received && answer == Ready)
            reply = sendByte(fd, WaitRequest) ? receiveByte(fd, millisecondsLeft(deadline), &answer) : ByteOutcome::Closed;
        closeDescriptor(fd);
        // A refusal comes only from an instance that waits for clients: it is free.
        if (reply == ByteOutcome::Received && (answer == InstanceFree || answer == Denied))
            return Result::Success;
        if (reply == ByteOutcome::TimedOut || Clock::now() >= deadline)
            return Result::Timeout;
    }
}

Result ClientPipe::open(const std::u16string &name, ClientPipe &pipe)
{
    pipe.close();
    socklen_t length = 0;
    const std::optional<sockaddr_un> address = socketAddress(name, &length);
    if (!address)
        return Result::InvalidName;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(OpenVerdictTimeoutMs);
    int fd = -1;
    const ConnectOutcome outcome = connectSocket(*address, length, deadline, &fd);
    if (outcome != ConnectOutcome::Connected) {
        if (outcome == ConnectOutcome::Full)
            return Result::Busy;
        return outcome == ConnectOutcome::NoListener ? Result::NotFound : Result::Failed;
    }
    char verdict = 0;
    ByteOutcome reply = receiveByte(fd, millisecondsLeft(deadline), &verdict);
    if (reply == ByteOutcome::Received && verdict == Ready)
        reply = sendByte(fd, OpenRequest) ? receiveByte(fd, millisecondsLeft(deadline), &verdict) : ByteOutcome::Closed;
    const std::optional<ucred> credentials = peerCredentials(fd);
    if (reply != ByteOutcome::Received || verdict != Admitted || !credentials) {
        closeDescriptor(fd);
        if (reply == ByteOutcome::TimedOut)
            return Result::Busy;
        if (reply == ByteOutcome::Received && verdict == Denied)
            return Result::AccessDenied;
        return reply == ByteOutcome::Closed ? Result::NotFound : Result::Failed;
    }
    pipe.m_socket = fd;
    pipe.m_serverProcessId = static_cast<long>(credentials->pid);
    return Result::Success;
}

void ClientPipe::close()
{
    closeDescriptor(m_socket);
    m_serverProcessId = 0;
}

bool ClientPipe::serverBelongsToSession(std::uint32_t sessionId) const
{
    if (m_socket < 0)
        return false;
    // The credentials of the process that made the instance listen, not of whoever holds it now.
    const std::optional<ucred> server = peerCredentials(m_socket);
    const std::optional<unsigned int> sessionUser = posix::logindSessionUser(sessionId);
    return server && sessionUser && server->uid == *sessionUser;
}

Result ClientPipe::write(const void *data, std::size_t size, std::size_t *bytesWritten)
{
    *bytesWritten = 0;
    if (m_socket < 0)
        return Result::Failed;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(WriteTimeoutMs);
    for (;;) {
        const ssize_t sent = sendWithExecutable(m_socket, data, size);
        if (sent >= 0) {
            *bytesWritten = static_cast<std::size_t>(sent);
            return Result::Success;
        }
        if (errno == EPIPE || errno == ECONNRESET)
            return Result::BrokenPipe;
        if (errno != EINTR && errno != EAGAIN)
            return Result::Failed;
        if (errno == EAGAIN) {
            pollfd entry{m_socket, POLLOUT, 0};
            if (Clock::now() >= deadline || ::poll(&entry, 1, millisecondsLeft(deadline)) == 0)
                return Result::Timeout;
        }
    }
}

} // namespace platform::pipe
