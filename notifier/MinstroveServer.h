#pragma once

#include <QObject>
#include <QString>

#include <memory>

namespace Minstrove {
struct ListenerState;
}

// Serves the notifier pipe of the process's own session: a detached listener thread accepts one
// client at a time, lets only Halcyra from the expected binaries folder through, reads one notice
// per connection and has it shown as a toast on the server's thread.
class MinstroveServer : public QObject
{
    Q_OBJECT

public:
    MinstroveServer();
    // Leaves the listener running; it no longer hands notices to this server.
    ~MinstroveServer() override;

private:
    void startBackgroundListener();

    QString pipeName;
    QString expectedServicePath;
    // What the listener thread reads, including listenerRunning; shared so that it outlives the
    // server.
    std::shared_ptr<Minstrove::ListenerState> listener;
};
