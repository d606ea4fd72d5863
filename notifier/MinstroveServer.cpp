/*
 * Listens on a per-session pipe in a detached thread and passes accepted notices to the server
 * object's thread. The constructor works out the pipe name and the expected client path, then
 * fills the shared ListenerState and starts the thread; without a session id it starts nothing.
 * For each connection the client is checked before a byte is read, then one message is read,
 * parsed and queued. Once the thread runs, the mutex guards the server pointer, which the
 * destructor clears.
 */
#include "notifier/MinstroveServer.h"

#include "core/NotifierEndpoint.h"
#include "core/UpdateLogger.h"
#include "notifier/NoticePayload.h"
#include "notifier/ToastDisplay.h"
#include "platform/pipe.h"

#include <QByteArray>
#include <QMetaObject>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

namespace Minstrove {

struct ListenerState {
    std::atomic<bool> listenerRunning{false};
    // Both texts are written before the thread starts and only read afterwards, so they need no
    // lock.
    QString pipeName;
    QString expectedServicePath;
    std::mutex serverMutex;
    MinstroveServer *server = nullptr; // cleared when the server goes
};

namespace {

constexpr char16_t PipeAccessRule[] = u"D:P(A;;GRGW;;;SY)(A;;GRGW;;;BA)";
constexpr std::size_t ReadBufferSize = 4096;

// Fills processId and path for the caller's log even on refusal. An unavailable process id becomes
// 0 and refuses the client before its path is looked up, which leaves path empty.
bool clientAccepted(const platform::pipe::ServerPipe &pipe, const QString &expectedPath, long *processId, QString *path)
{
    *processId = pipe.clientProcessId().value_or(0);
    if (*processId == 0)
        return false;
    *path = UpdateCore::peerImagePath(pipe.clientImagePath());
    return UpdateCore::isExpectedExecutable(expectedPath, *path);
}

// One whole message; a client that wrote and closed at once still counts when bytes came.
std::optional<QByteArray> readMessage(platform::pipe::ServerPipe &pipe)
{
    QByteArray message;
    char buffer[ReadBufferSize];
    for (;;) {
        std::size_t bytesRead = 0;
        const platform::pipe::Result result = pipe.read(buffer, sizeof(buffer), &bytesRead);
        // Appended before the result is judged, so bytes that arrive with MoreData or BrokenPipe
        // are kept. With full reads, a message of 10000 bytes is gathered as 4096, 4096 and 1808.
        message.append(buffer, static_cast<qsizetype>(bytesRead));
        if (result == platform::pipe::Result::Success)
            return message;
        if (result == platform::pipe::Result::MoreData)
            continue;
        if (result == platform::pipe::Result::BrokenPipe && !message.isEmpty())
            return message;
        return std::nullopt;
    }
}

void handOver(ListenerState &state, const QByteArray &bytes)
{
    const std::optional<Notice> notice = noticeFromPayload(bytes);
    if (!notice)
        return;
    // Held until the call is queued, so the server cannot finish its destructor between the null
    // test and invokeMethod. Qt drops calls still queued for an object that is destroyed.
    const std::lock_guard<std::mutex> lock(state.serverMutex);
    if (!state.server)
        return;
    // The closure owns copies of both texts, since notice is gone by the time the server's event
    // loop runs it.
    QMetaObject::invokeMethod(state.server, [title = notice->title, message = notice->message] {
        showToast(title, message);
    }, Qt::QueuedConnection);
}

void serveConnection(ListenerState &state, platform::pipe::ServerPipe &pipe)
{
    long processId = 0;
    QString path;
    if (!clientAccepted(pipe, state.expectedServicePath, &processId, &path)) {
        UpdateCore::UpdateLogger::log(QStringLiteral("notifier rejected client process %1 (%2)").arg(processId).arg(path));
        return;
    }
    if (const std::optional<QByteArray> message = readMessage(pipe))
        handOver(state, *message);
}

void runListener(std::shared_ptr<ListenerState> state)
{
    const std::optional<platform::pipe::AccessRule> rule = platform::pipe::AccessRule::fromSddl(PipeAccessRule);
    if (!rule) {
        UpdateCore::UpdateLogger::log(QStringLiteral("notifier pipe security descriptor creation failed"));
        return;
    }
    const std::u16string name = state->pipeName.toStdU16String();
    // Each client gets a new pipe object. A failed connect leads to another attempt, while a
    // failed creation ends the listener thread.
    while (state->listenerRunning.load()) {
        platform::pipe::ServerPipe pipe;
        if (platform::pipe::ServerPipe::create(name, *rule, pipe) != platform::pipe::Result::Success) {
            UpdateCore::UpdateLogger::log(QStringLiteral("notifier pipe creation failed"));
            break;
        }
        if (pipe.connect() != platform::pipe::Result::Success)
            continue;
        serveConnection(*state, pipe);
        pipe.flush();
        pipe.disconnect();
    }
}

} // namespace
} // namespace Minstrove

MinstroveServer::MinstroveServer()
    : listener(std::make_shared<Minstrove::ListenerState>())
{
    const std::optional<quint32> session = UpdateCore::ownSessionId();
    if (!session) {
        UpdateCore::UpdateLogger::log(QStringLiteral("notifier startup failed: session id unavailable"));
        return;
    }
    pipeName = UpdateCore::notifierPipeName(*session);
    expectedServicePath = UpdateCore::expectedPeerExecutablePath(QStringLiteral("Halcyra"));
    startBackgroundListener();
    UpdateCore::UpdateLogger::log(QStringLiteral("notifier started on pipe %1").arg(pipeName));
}

MinstroveServer::~MinstroveServer()
{
    // Waits for a handOver in progress; later ones find null and drop their notice.
    const std::lock_guard<std::mutex> lock(listener->serverMutex);
    listener->server = nullptr;
}

void MinstroveServer::startBackgroundListener()
{
    // The state must be complete before the thread starts, because runListener reads the name and
    // path without locking.
    listener->pipeName = pipeName;
    listener->expectedServicePath = expectedServicePath;
    listener->server = this;
    listener->listenerRunning.exchange(true);
    // The thread receives its own copy of the shared pointer, which keeps the state alive after
    // the server is gone.
    std::thread(Minstrove::runListener, listener).detach();
}
