// Sends one request line to 127.0.0.1:8765 from a Windows process and prints the reply. The
// wine tests use it where the service must find a Windows program at the other end of the
// connection: recovery and reset are carried out only for a privileged Windows account.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: vorn-request REQUEST_JSON\n", stderr);
        return 2;
    }
    WSADATA wsa{};
    if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 1;
    const SOCKET fd = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = ::htons(8765);
    address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    if (fd == INVALID_SOCKET ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::fputs("vorn-request: cannot connect to 127.0.0.1:8765\n", stderr);
        return 1;
    }
    const std::string line = std::string(argv[1]) + "\n";
    ::send(fd, line.data(), static_cast<int>(line.size()), 0);
    char buffer[4096];
    // Up to the reply's line end; then this side closes first, as a client should.
    for (int n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
        std::fwrite(buffer, 1, static_cast<std::size_t>(n), stdout);
        if (std::memchr(buffer, '\n', static_cast<std::size_t>(n))) break;
    }
    ::closesocket(fd);
    ::WSACleanup();
    return 0;
}
