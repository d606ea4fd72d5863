#pragma once

#include <QDeadlineTimer>
#include <QThread>

// Polls the condition every 20 ms until it holds (true) or the time is up (false).
template <typename Condition>
bool waitUntil(Condition condition, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(20);
    }
    return true;
}
