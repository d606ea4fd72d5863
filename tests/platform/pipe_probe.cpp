// Plays either end of a pipe in a process of its own, for the tests of the pipe's contract and of
// the programs that use it. Every outcome is printed as one line on standard output.
//   pipe_probe serve <name> <connections>: serves that many connections one after another, on a
//       fresh instance each, printing "ready", "client <pid>", "message <hex>" (or "read <result>")
//       and "image <client's executable>"
//   pipe_probe client <name> <waitMs> [message...]: waits (not when waitMs is negative), opens,
//       writes each message, closes
//   pipe_probe flood <name> <size> <count>: opens, then writes count messages of size bytes
//       until one fails, printing "wrote <n>" and "write <result>" for the first that fails
//   pipe_probe serve-then-exec <name> <program> [argument...]: creates an instance, leaves it to a
//       child that serves one connection as "serve" does, and becomes the program
//   pipe_probe squat <name>: binds the pipe's socket and fills its queue itself, never accepting
//   pipe_probe hold <name> <count>: opens that many connections to the pipe and says nothing
//   pipe_probe idle: sleeps until it is ended
#include "platform/pipe.h"
#include "platform/text_conversion.h"

#ifndef _WIN32
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <csignal>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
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

// Serves the one connection of a created instance.
int serveConnection(platform::pipe::ServerPipe &pipe)
{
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
    return 0;
}

bool createInstance(const std::u16string &name, platform::pipe::ServerPipe &pipe)
{
    const auto rule = platform::pipe::AccessRule::fromSddl(NotifierRule);
    const Result created = platform::pipe::ServerPipe::create(name, *rule, pipe);
    if (created != Result::Success) {
        say(std::string("create ") + platform::pipe::resultName(created));
        return false;
    }
    return true;
}

int serve(const std::u16string &name, int connections)
{
    for (int i = 0; i < connections; ++i) {
        platform::pipe::ServerPipe pipe;
        if (!createInstance(name, pipe))
            return 1;
        say("ready");
        if (serveConnection(pipe) != 0)
            return 1;
    }
    return 0;
}

void sleepForever()
{
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(1));
}

#ifndef _WIN32
// How other users' processes get at the pipe here, beside the pipe layer.

// The listening socket stays with the child; the process that made it listen runs the program.
int serveThenExec(const std::u16string &name, const std::vector<std::string> &command)
{
    platform::pipe::ServerPipe pipe;
    if (!createInstance(name, pipe))
        return 1;
    const pid_t child = ::fork();
    if (child < 0)
        return 1;
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL); // the child goes with the program
        say("ready");
        std::_Exit(serveConnection(pipe));
    }
    std::vector<char *> argv;
    for (const std::string &argument : command)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    say("exec failed");
    return 1;
}

// The socket address that the pipe layer gives the name, for the raw modes below.
sockaddr_un rawAddress(const std::string &name, socklen_t *length)
{
    std::string rest = name.substr(name.rfind('\\') + 1);
    for (char &c : rest)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    const char *space = std::getenv("PLATFORM_PIPE_NAMESPACE");
    const std::string abstractName = std::string(space && *space ? space : "platform-pipe") + "/" + rest;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, abstractName.data(), abstractName.size());
    *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + abstractName.size());
    return address;
}

// A connection that does not block; false once the listener's queue is full.
bool connectRaw(const sockaddr_un &address, socklen_t length)
{
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr *>(&address), length) == 0)
        return true;
    if (fd >= 0)
        ::close(fd);
    return false;
}

int squat(const std::string &name)
{
    socklen_t length = 0;
    const sockaddr_un address = rawAddress(name, &length);
    const int listener = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    if (listener < 0 || ::bind(listener, reinterpret_cast<const sockaddr *>(&address), length) != 0 || ::listen(listener, 1) != 0) {
        say("squat failed");
        return 1;
    }
    int queued = 0;
    while (queued < 64 && connectRaw(address, length))
        ++queued;
    say("ready " + std::to_string(queued));
    sleepForever();
    return 0;
}

int hold(const std::string &name, int count)
{
    socklen_t length = 0;
    const sockaddr_un address = rawAddress(name, &length);
    int held = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (held < count && std::chrono::steady_clock::now() < deadline) {
        if (connectRaw(address, length))
            ++held;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    say("held " + std::to_string(held));
    sleepForever();
    return 0;
}
#endif

int flood(const std::u16string &name, std::size_t size, int count)
{
    if (platform::pipe::waitForInstance(name, 3000) != Result::Success)
        return 1;
    platform::pipe::ClientPipe pipe;
    if (platform::pipe::ClientPipe::open(name, pipe) != Result::Success) {
        say("open failed");
        return 1;
    }
    const std::string message(size, 'f');
    for (int i = 0; i < count; ++i) {
        std::size_t written = 0;
        const Result wrote = pipe.write(message.data(), message.size(), &written);
        if (wrote != Result::Success) {
            say("wrote " + std::to_string(i));
            say(std::string("write ") + platform::pipe::resultName(wrote));
            return 0;
        }
    }
    say("wrote " + std::to_string(count));
    return 0;
}

int client(const std::u16string &name, int waitMs, const std::vector<std::string> &messages)
{
    if (waitMs >= 0) {
        const Result waited = platform::pipe::waitForInstance(name, waitMs);
        say(std::string("wait ") + platform::pipe::resultName(waited));
        if (waited != Result::Success)
            return 1;
    }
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
    if (args.size() == 4 && args[0] == "flood")
        return flood(platform::fromUtf8(args[1]), std::strtoul(args[2].c_str(), nullptr, 10), std::atoi(args[3].c_str()));
    if (args.size() == 1 && args[0] == "idle") {
        sleepForever();
        return 0;
    }
#ifndef _WIN32
    if (args.size() >= 3 && args[0] == "serve-then-exec")
        return serveThenExec(platform::fromUtf8(args[1]), {args.begin() + 2, args.end()});
    if (args.size() == 2 && args[0] == "squat")
        return squat(args[1]);
    if (args.size() == 3 && args[0] == "hold")
        return hold(args[1], std::atoi(args[2].c_str()));
#endif
    std::fprintf(stderr, "usage: pipe_probe serve|client|flood|serve-then-exec|squat|hold|idle ...\n");
    return 2;
}
