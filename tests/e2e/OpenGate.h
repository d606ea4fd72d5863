#pragma once

#include <QString>

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <climits>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

// Stops a program at a chosen point of its run: the first open of a watched file by that program
// that meets a condition is held (a fanotify permission event left unanswered) until the test
// releases it, and the program stays inside that open, so that it can be killed right there.
// Every other open of a watched file is let through at once, the test's own included. Needs root.
class OpenGate
{
public:
    // The opened file's path and a descriptor of it to read through (reading it by name from the
    // gate's thread would wait on the gate itself).
    using Condition = std::function<bool(const QString &path, int file)>;

    OpenGate()
    {
        m_fanotify = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_LARGEFILE);
        m_stop = ::eventfd(0, EFD_CLOEXEC);
        if (m_fanotify >= 0 && m_stop >= 0)
            m_thread = std::thread([this] { serve(); });
    }

    ~OpenGate()
    {
        if (m_thread.joinable()) {
            const uint64_t one = 1;
            (void)!::write(m_stop, &one, sizeof(one));
            m_thread.join();
        }
        // Closing the group lets a held open through.
        if (m_fanotify >= 0)
            ::close(m_fanotify);
        if (m_stop >= 0)
            ::close(m_stop);
    }

    bool isValid() const { return m_thread.joinable(); }

    // Watches a file, or with children the files directly inside a folder.
    bool watch(const QString &path, bool children = false)
    {
        const uint64_t mask = FAN_OPEN_PERM | (children ? FAN_EVENT_ON_CHILD : 0);
        return ::fanotify_mark(m_fanotify, FAN_MARK_ADD, mask, AT_FDCWD, path.toLocal8Bit().constData()) == 0;
    }

    // From now on, holds the first open by the process that meets the condition.
    void holdWhen(long processId, Condition condition)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_processId = processId;
        m_condition = std::move(condition);
    }

    // True once an open is held; a generous bound, not a speed target.
    bool waitUntilHeld(int timeoutMs)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_held >= 0; });
    }

    QString heldPath()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_heldPath;
    }

    // Lets the held open through.
    void release()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_held >= 0)
            answer(m_held, FAN_ALLOW);
        m_held = -1;
    }

private:
    void serve()
    {
        pollfd entries[2] = {{m_fanotify, POLLIN, 0}, {m_stop, POLLIN, 0}};
        alignas(fanotify_event_metadata) char buffer[8192];
        while (::poll(entries, 2, -1) >= 0 && !(entries[1].revents & POLLIN)) {
            const ssize_t length = ::read(m_fanotify, buffer, sizeof(buffer));
            if (length <= 0)
                continue;
            auto *event = reinterpret_cast<fanotify_event_metadata *>(buffer);
            for (ssize_t left = length; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
                if (event->fd >= 0)
                    decide(*event);
            }
        }
    }

    void decide(const fanotify_event_metadata &event)
    {
        const QString path = pathOf(event.fd);
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_held < 0 && m_condition && event.pid == m_processId && m_condition(path, event.fd)) {
            m_condition = nullptr;
            m_held = event.fd;
            m_heldPath = path;
            m_changed.notify_all();
            return;
        }
        answer(event.fd, FAN_ALLOW);
    }

    void answer(int file, uint32_t verdict)
    {
        const fanotify_response response{file, verdict};
        (void)!::write(m_fanotify, &response, sizeof(response));
        ::close(file);
    }

    static QString pathOf(int file)
    {
        char target[PATH_MAX];
        const QByteArray link = "/proc/self/fd/" + QByteArray::number(file);
        const ssize_t length = ::readlink(link.constData(), target, sizeof(target));
        return length > 0 ? QString::fromLocal8Bit(target, int(length)) : QString();
    }

    int m_fanotify = -1;
    int m_stop = -1;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    long m_processId = 0;
    Condition m_condition;
    int m_held = -1;
    QString m_heldPath;
};
