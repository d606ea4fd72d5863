// Plays either end of a pipe in a process of its own, for the tests of the pipe's contract and of
// the programs that use it. Every outcome is printed as one line on standard output.
//   pipe_probe serve <name> <connections>: serves that many connections one after another, on a
//       fresh instance each, printing "ready", "client <pid>", "message <hex>" (or "read <result>")
//       and "image <client's executable>"
//   pipe_probe client <name> <waitMs> [message...]: waits, opens, writes each message, closes
#include "platform/pipe.h"
#include "platform/text_conversion.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using platform::pipe::Result;

constexpr char16_t NotifierRule[] = u"D:P(A;;GRGW;;;SY)(A;;GRGW;;;BA)";

void say(const std::string &line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::string hex(const std::vector<unsigned char> &bytes)
{
    static const char HexDigits[] = "0123456789abcdef";
    std::string text;
    for (const unsigned char byte : bytes) {
        text += HexDigits[byte >> 4];
        text += HexDigits[byte & 15];
    }
    return text;
}

int serve(const std::u16string &name, int connections)
{
    const auto rule = platform::pipe::AccessRule::fromSddl(NotifierRule);
    for (int i = 0; i < connections; ++i) {
        platform::pipe::ServerPipe pipe;
        const Result created = platform::pipe::ServerPipe::create(name, *rule, pipe);
        if (created != Result::Success) {
            say(std::string("create ") + platform::pipe::resultName(created));
            return 1;
        }
        say("ready");
        if (pipe.connect() != Result::Success) {
            say("connect failed");
            return 1;
        }
        say("client " + std::to_string(pipe.clientProcessId().value_or(0)));
        std::vector<unsigned char> message;
        unsigned char buffer[4096];
        Result read = Result::MoreData;
        while (read == Result::MoreData) {
            std::size_t got = 0;
            read = pipe.read(buffer, sizeof(buffer), &got);
            message.insert(message.end(), buffer, buffer + got);
        }
        say(read == Result::Success ? "message " + hex(message) : std::string("read ") + platform::pipe::resultName(read));
        say("image " + platform::toUtf8(pipe.clientImagePath().value_or(u"")));
        pipe.flush();
        pipe.disconnect();
    }
    return 0;
}

int client(const std::u16string &name, int waitMs, const std::vector<std::string> &messages)
{
    const Result waited = platform::pipe::waitForInstance(name, waitMs);
    say(std::string("wait ") + platform::pipe::resultName(waited));
    if (waited != Result::Success)
        return 1;
    platform::pipe::ClientPipe pipe;
    const Result opened = platform::pipe::ClientPipe::open(name, pipe);
    say(std::string("open ") + platform::pipe::resultName(opened));
    if (opened != Result::Success)
        return 1;
    say("server " + std::to_string(pipe.serverProcessId().value_or(0)));
    for (const std::string &message : messages) {
        std::size_t written = 0;
        const Result wrote = pipe.write(message.data(), message.size(), &written);
        say(std::string("write ") + platform::pipe::resultName(wrote) + " " + std::to_string(written));
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() >= 3 && args[0] == "serve")
        return serve(platform::fromUtf8(args[1]), std::atoi(args[2].c_str()));
    if (args.size() >= 3 && args[0] == "client")
        return client(platform::fromUtf8(args[1]), std::atoi(args[2].c_str()), {args.begin() + 3, args.end()});
    std::fprintf(stderr, "usage: pipe_probe serve <name> <connections> | client <name> <waitMs> [message...]\n");
    return 2;
}
