// Plays Halcyra's side of the notifier pipe, for Minstrove's tests; copied to where the test wants
// the client's executable to be. Prints one line per outcome.
//   notifier_send_probe send <type> <title> <message>: NotifierClient::sendMessage with 3000 ms
//   notifier_send_probe raw <session> <hex>...: writes each hex text as one message of a connection
#include "platform/pipe.h"
#include "platform/session.h"
#include "core/NotifierEndpoint.h"
#include "service/NotifierClient.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QStringList>

#include <cstdio>

namespace {

void say(const QString &line)
{
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

int send(const QStringList &args)
{
    QString error;
    if (UpdateCore::NotifierClient::sendMessage({args.at(0), args.at(1), args.at(2)}, &error, 3000)) {
        say(QStringLiteral("sent"));
        return 0;
    }
    say(QStringLiteral("failed ") + error);
    return 1;
}

int raw(const QStringList &args)
{
    say(QStringLiteral("pid %1").arg(platform::session::currentProcessId()));
    const std::u16string name = UpdateCore::notifierPipeName(args.at(0).toUInt()).toStdU16String();
    platform::pipe::ClientPipe pipe;
    if (platform::pipe::waitForInstance(name, 3000) != platform::pipe::Result::Success
        || platform::pipe::ClientPipe::open(name, pipe) != platform::pipe::Result::Success) {
        say(QStringLiteral("no pipe"));
        return 1;
    }
    for (int i = 1; i < args.size(); ++i) {
        const QByteArray bytes = QByteArray::fromHex(args.at(i).toLatin1());
        std::size_t written = 0;
        pipe.write(bytes.constData(), static_cast<std::size_t>(bytes.size()), &written);
        say(QStringLiteral("wrote %1").arg(written));
    }
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    const QStringList args = application.arguments().mid(1);
    if (args.size() == 4 && args.at(0) == QLatin1String("send"))
        return send(args.mid(1));
    if (args.size() >= 2 && args.at(0) == QLatin1String("raw"))
        return raw(args.mid(1));
    std::fprintf(stderr, "usage: notifier_send_probe send <type> <title> <message> | raw <session> <hex>...\n");
    return 2;
}
