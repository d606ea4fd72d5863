/*
 * Binds a datagram socket in the constructor and hands out one received datagram per nextMessage()
 * call, with the sender's process id. A setup step that fails leaves m_fd at -1, and nextMessage()
 * then returns a null message without waiting. Datagrams queue in the bound socket, so a sender
 * may report before the test starts to wait.
 */
#include "support/NotifySocketPlayer.h"

#include <QCoreApplication>
#include <QRandomGenerator>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

NotifySocketPlayer::NotifySocketPlayer(Address address)
{
    if (address == Address::AbstractNamespace) {
        m_name = "@kelvane-notify-" + QByteArray::number(QCoreApplication::applicationPid()) + '-'
            + QByteArray::number(QRandomGenerator::global()->generate64(), 16);
    } else {
        if (!m_folder.isValid())
            return;
        m_name = QFile::encodeName(m_folder.filePath(QStringLiteral("notify")));
    }

    sockaddr_un socketAddress = {};
    socketAddress.sun_family = AF_UNIX;
    // A name that exactly fills sun_path is refused too, which keeps room for a path's final NUL.
    if (m_name.size() >= static_cast<int>(sizeof(socketAddress.sun_path)))
        return;
    std::memcpy(socketAddress.sun_path, m_name.constData(), m_name.size());
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + m_name.size());
    // An abstract address has a NUL in place of '@' and ends with its last name byte; a path also
    // counts its final NUL, so "/tmp/n" adds 7 to the offset.
    if (address == Address::AbstractNamespace)
        socketAddress.sun_path[0] = '\0';
    else
        ++length;

    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    const int on = 1;
    // Credentials are switched on before the bind, so that no datagram can arrive without them.
    if (::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0
        || ::bind(fd, reinterpret_cast<const sockaddr *>(&socketAddress), length) != 0) {
        ::close(fd);
        return;
    }
    m_fd = fd;
}

NotifySocketPlayer::~NotifySocketPlayer()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

NotifySocketPlayer::Message NotifySocketPlayer::nextMessage(int timeoutMs)
{
    Message message;
    if (m_fd < 0)
        return message;
    pollfd entry = {m_fd, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&entry, 1, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0)
        return message;

    char buffer[4096];
    iovec vector = {buffer, sizeof buffer};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr header = {};
    header.msg_iov = &vector;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    const ssize_t received = ::recvmsg(m_fd, &header, 0);
    if (received < 0)
        return message;
    // An empty datagram gives an empty but not null text, so isNull() still tells it from a
    // timeout.
    message.text = QByteArray(buffer, static_cast<int>(received));
    for (cmsghdr *part = CMSG_FIRSTHDR(&header); part != nullptr; part = CMSG_NXTHDR(&header, part)) {
        if (part->cmsg_level == SOL_SOCKET && part->cmsg_type == SCM_CREDENTIALS) {
            ucred credentials;
            std::memcpy(&credentials, CMSG_DATA(part), sizeof credentials);
            message.senderPid = credentials.pid;
        }
    }
    return message;
}
