// Serves one file over HTTP on 127.0.0.1 as fast as loopback allows: the kernel copies it from the
// page cache to the socket (sendfile), so the server is never what a download waits for.
//
//   package_file_server FILE [PORT]
//
// Prints "port N" once it listens (PORT 0 or none picks a free one), then answers every GET,
// whatever its path, with the file: 200, or 206 for "Range: bytes=N-". Runs until killed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

struct ServedFile
{
    int descriptor;
    off_t size;
};

std::string lowered(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The start of "Range: bytes=N-", or 0 when the request has none that this server understands.
off_t rangeStart(const std::string &head, off_t size)
{
    const std::string lower = lowered(head);
    const std::string name = "\r\nrange: bytes=";
    const std::string::size_type at = lower.find(name);
    if (at == std::string::npos)
        return 0;
    const off_t start = std::strtoll(lower.c_str() + at + name.size(), nullptr, 10);
    return start > 0 && start < size ? start : 0;
}

bool sendAll(int socket, const std::string &text)
{
    std::string::size_type sent = 0;
    while (sent < text.size()) {
        const ssize_t n = ::send(socket, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<std::string::size_type>(n);
    }
    return true;
}

bool sendBody(int socket, const ServedFile &file, off_t start)
{
    off_t offset = start;
    while (offset < file.size) {
        const ssize_t n = ::sendfile(socket, file.descriptor, &offset, static_cast<size_t>(file.size - offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
    }
    return true;
}

bool answer(int socket, const ServedFile &file, const std::string &head)
{
    const off_t start = rangeStart(head, file.size);
    std::string reply;
    if (start > 0) {
        reply = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(start) + '-'
            + std::to_string(file.size - 1) + '/' + std::to_string(file.size) + "\r\n";
    } else {
        reply = "HTTP/1.1 200 OK\r\n";
    }
    reply += "Accept-Ranges: bytes\r\nContent-Type: application/zip\r\nContent-Length: "
        + std::to_string(file.size - start) + "\r\n\r\n";
    return sendAll(socket, reply) && (head.rfind("HEAD ", 0) == 0 || sendBody(socket, file, start));
}

// Answers the requests of one connection until the client closes it.
void serve(int socket, ServedFile file)
{
    std::string pending;
    char buffer[8192];
    for (;;) {
        const std::string::size_type end = pending.find("\r\n\r\n");
        if (end != std::string::npos) {
            const std::string head = pending.substr(0, end + 2);
            pending.erase(0, end + 4);
            if (!answer(socket, file, head))
                break;
            continue;
        }
        const ssize_t n = ::recv(socket, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        pending.append(buffer, static_cast<std::string::size_type>(n));
    }
    ::close(socket);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE [PORT]\n", argv[0]);
        return 2;
    }
    ServedFile file{::open(argv[1], O_RDONLY | O_CLOEXEC), 0};
    struct stat status = {};
    if (file.descriptor < 0 || ::fstat(file.descriptor, &status) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    file.size = status.st_size;

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(argc > 2 ? std::atoi(argv[2]) : 0));
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
        || ::listen(listener, 16) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        std::perror("listen");
        return 1;
    }
    std::printf("port %u\n", ntohs(address.sin_port));
    std::fflush(stdout);

    for (;;) {
        const int socket = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            std::perror("accept");
            return 1;
        }
        std::thread(serve, socket, file).detach();
    }
}
