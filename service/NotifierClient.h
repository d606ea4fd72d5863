#pragma once

#include <QString>

namespace UpdateCore {

// One notice for the signed-in user. The session is picked when it is sent.
struct NotifierMessage {
    QString type; // "info", "success", "error" or "restart"
    QString title;
    QString message;
};

// Sends a notice to Minstrove in the console session (else the own process's session) over the
// notifier pipe, after making sure that the pipe is served by Minstrove from the expected
// binaries folder. Blocks up to waitMs for a free pipe instance. Never logs: on false the error
// text, when given, says why.
class NotifierClient
{
public:
    NotifierClient() = delete;

    static bool sendMessage(const NotifierMessage &message, QString *error = nullptr, int waitMs = 3000);
};

} // namespace UpdateCore
