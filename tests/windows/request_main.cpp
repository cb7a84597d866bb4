// A Windows client of the control protocol for the tests under wine: sends its argument and a
// line feed to 127.0.0.1:8765 and prints what came back. A Windows process, unlike the Linux
// test driver, is one the service can find in wine's connection table and judge by its token.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: vorn-request LINE\n", stderr);
        return 2;
    }
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 3;
    const SOCKET sock = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(8765);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (sock == INVALID_SOCKET || connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::fputs("cannot connect\n", stderr);
        return 4;
    }
    const std::string line = std::string(argv[1]) + "\n";
    send(sock, line.data(), static_cast<int>(line.size()), 0);
    std::string reply;
    char buffer[4096];
    for (int got; (got = recv(sock, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, got);
    closesocket(sock);
    _setmode(_fileno(stdout), _O_BINARY);  // the reply's line feed stays one byte
    std::fwrite(reply.data(), 1, reply.size(), stdout);
    return 0;
}
