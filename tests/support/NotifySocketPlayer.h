#pragma once

#include <QByteArray>
#include <QTemporaryDir>

// Plays the service manager's side of the notify protocol for a test: binds its own datagram
// socket, gives its name for NOTIFY_SOCKET and collects what the service reports, together with
// the sender's process id as the service manager sees it.
class NotifySocketPlayer
{
public:
    enum class Address {
        FileSystemPath,
        AbstractNamespace, // NOTIFY_SOCKET starts with '@'
    };

    struct Message
    {
        QByteArray text; // null when no message came in time
        qint64 senderPid = -1;
        bool isNull() const { return text.isNull(); }
    };

    explicit NotifySocketPlayer(Address address = Address::FileSystemPath);
    ~NotifySocketPlayer();
    NotifySocketPlayer(const NotifySocketPlayer &) = delete;
    NotifySocketPlayer &operator=(const NotifySocketPlayer &) = delete;

    bool isValid() const { return m_fd >= 0; }
    // The value for NOTIFY_SOCKET.
    QByteArray socketName() const { return m_name; }

    // Waits up to timeoutMs for the next datagram.
    Message nextMessage(int timeoutMs);

private:
    QTemporaryDir m_folder;
    QByteArray m_name;
    int m_fd = -1;
};
