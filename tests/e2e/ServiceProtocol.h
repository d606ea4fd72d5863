#pragma once

#include "support/NotifySocketPlayer.h"

#include <QList>

// What a run of Halcyra reported to the test's notify socket.
struct ServiceReports
{
    QList<NotifySocketPlayer::Message> messages;

    bool lastContains(const QByteArray &field) const
    {
        return !messages.isEmpty() && messages.last().text.split('\n').contains(field);
    }
};

// Collects messages until one carries the given line (such as "READY=1") or none comes in time.
inline bool collectUntil(NotifySocketPlayer &player, const QByteArray &field, ServiceReports &reports,
                         int timeoutMs = 10000)
{
    for (;;) {
        const NotifySocketPlayer::Message message = player.nextMessage(timeoutMs);
        if (message.isNull())
            return false;
        reports.messages.append(message);
        if (reports.lastContains(field))
            return true;
    }
}
