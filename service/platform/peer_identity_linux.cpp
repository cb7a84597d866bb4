#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "peer_identity.h"

namespace vorn {

bool socket_still_connected(std::uintptr_t socket) {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_INFO, &info, &size) != 0) {
        return false;
    }
    // While the socket is in either state it keeps its address pair: a new connection with the
    // same pair cannot be made.
    return info.tcpi_state == TCP_ESTABLISHED || info.tcpi_state == TCP_CLOSE_WAIT;
}

}  // namespace vorn
