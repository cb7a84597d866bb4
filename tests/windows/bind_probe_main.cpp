// Tries to take 127.0.0.1:8765 the way a program that wants to impersonate the service would:
// with address reuse. Exits 0 when it could bind and listen, 3 when the bind was refused.
#include <winsock2.h>

#include <cstdio>

int main() {
    WSADATA wsa{};
    if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 1;
    const SOCKET fd = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    const BOOL yes = TRUE;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = ::htons(8765);
    address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::printf("refused: %d\n", ::WSAGetLastError());
        return 3;
    }
    const int listening = ::listen(fd, 5);
    std::printf("bound, listen %d\n", listening);
    ::closesocket(fd);
    return listening == 0 ? 0 : 1;
}
