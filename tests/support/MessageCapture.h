/*
 * Routes Qt's messages into one static list, which texts() filters by type. The handler is a plain
 * function without an object, so instances share the list and it outlives them. Nested captures
 * must end in reverse order, since each destructor reinstalls the handler its constructor found.
 */
#pragma once

#include <QList>
#include <QString>
#include <QtGlobal>

// Collects Qt's debug and warning messages for the lifetime of the object.
class MessageCapture
{
public:
    struct Message {
        QtMsgType type;
        QString text;
    };

    MessageCapture() { previous = qInstallMessageHandler(&MessageCapture::handle); }
    ~MessageCapture() { qInstallMessageHandler(previous); }
    MessageCapture(const MessageCapture &) = delete;
    MessageCapture &operator=(const MessageCapture &) = delete;

    QList<QString> texts(QtMsgType type) const
    {
        QList<QString> result;
        for (const Message &message : messages())
            if (message.type == type)
                result << message.text;
        return result;
    }

    static QList<Message> &messages()
    {
        static QList<Message> collected;
        return collected;
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext &, const QString &text)
    {
        // The previous handler is not called, so captured messages do not reach it.
        messages().append({type, text});
    }

    QtMessageHandler previous = nullptr;
};
