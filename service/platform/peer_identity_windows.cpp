// Winsock before the rest of the Windows headers, which otherwise bring in the old winsock.h.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "peer_identity.h"

namespace vorn {
namespace {

// SIO_TCP_INFO (Windows 10 1703 and later) and its reply, declared here because the headers
// offer them only to builds that require that version.
constexpr DWORD TCP_INFO_REQUEST = _WSAIORW(IOC_VENDOR, 39);
struct TcpInfoV0 {
    DWORD state;  // TCPSTATE: 4 established, 7 close-wait
    ULONG mss;
    ULONG64 connection_time_ms;
    BOOLEAN timestamps_enabled;
    ULONG rtt_us, min_rtt_us, bytes_in_flight, cwnd, snd_wnd, rcv_wnd, rcv_buf;
    ULONG64 bytes_out, bytes_in;
    ULONG bytes_reordered, bytes_retrans, fast_retrans, dup_acks_in, timeout_episodes;
    UCHAR syn_retrans;
};
constexpr DWORD ESTABLISHED = 4, CLOSE_WAIT = 7;

}  // namespace

bool socket_still_connected(std::uintptr_t socket) {
    const SOCKET handle = static_cast<SOCKET>(socket);
    DWORD version = 0;
    TcpInfoV0 info{};
    DWORD size = 0;
    if (::WSAIoctl(handle, TCP_INFO_REQUEST, &version, sizeof version, &info, sizeof info, &size,
                   nullptr, nullptr) == 0) {
        return info.state == ESTABLISHED || info.state == CLOSE_WAIT;
    }
    // Older Windows and wine have no SIO_TCP_INFO. A reset connection has no peer name any more
    // (WSAENOTCONN), while a connection the peer closed for sending still has one.
    sockaddr_storage peer{};
    int length = sizeof peer;
    return ::getpeername(handle, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
}

}  // namespace vorn
