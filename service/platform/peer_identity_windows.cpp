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
<<<<<<< HEAD
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// The table grows between the size query and the read when connections open meanwhile, so a
// few attempts are made.
template <typename Table>
std::vector<unsigned char> connection_table(ULONG family,
                                            TCP_TABLE_CLASS kind = TCP_TABLE_OWNER_PID_CONNECTIONS) {
    std::vector<unsigned char> buffer(sizeof(Table));
    for (int attempt = 0; attempt < 4; ++attempt) {
        ULONG size = static_cast<ULONG>(buffer.size());
        const DWORD result = ::GetExtendedTcpTable(buffer.data(), &size, FALSE, family, kind, 0);
        if (result == NO_ERROR) return buffer;
        if (result != ERROR_INSUFFICIENT_BUFFER) break;
        buffer.resize(size + 16 * sizeof(Table));
    }
    return {};
}

// Ports in the table are in network byte order in the low 16 bits.
bool same_port(DWORD table_port, std::uint16_t port) {
    return static_cast<u_short>(table_port & 0xFFFF) == ::htons(port);
}

// A time-wait row belongs to no process and names pid 0, which matches no token.
std::optional<DWORD> owner_v4(const in_addr& client, std::uint16_t client_port,
                              const in_addr& server, std::uint16_t server_port) {
    const auto buffer = connection_table<MIB_TCPTABLE_OWNER_PID>(AF_INET);
    if (buffer.empty()) return std::nullopt;
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID& row = table->table[i];
        if (row.dwLocalAddr == client.s_addr && same_port(row.dwLocalPort, client_port) &&
            row.dwRemoteAddr == server.s_addr && same_port(row.dwRemotePort, server_port) &&
            row.dwOwningPid != 0) {
            return row.dwOwningPid;
        }
    }
    return std::nullopt;
}

std::optional<DWORD> owner_v6(const in6_addr& client, std::uint16_t client_port,
                              const in6_addr& server, std::uint16_t server_port) {
    const auto buffer = connection_table<MIB_TCP6TABLE_OWNER_PID>(AF_INET6);
    if (buffer.empty()) return std::nullopt;
    const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buffer.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCP6ROW_OWNER_PID& row = table->table[i];
        if (std::memcmp(row.ucLocalAddr, &client, 16) == 0 &&
            same_port(row.dwLocalPort, client_port) &&
            std::memcmp(row.ucRemoteAddr, &server, 16) == 0 &&
            same_port(row.dwRemotePort, server_port) && row.dwOwningPid != 0) {
            return row.dwOwningPid;
        }
    }
    return std::nullopt;
}

std::vector<unsigned char> token_information(HANDLE token, TOKEN_INFORMATION_CLASS kind) {
    DWORD needed = 0;
    ::GetTokenInformation(token, kind, nullptr, 0, &needed);
    std::vector<unsigned char> buffer(needed);
    if (needed == 0 || !::GetTokenInformation(token, kind, buffer.data(), needed, &needed))
        return {};
    return buffer;
}

std::string sid_text(PSID sid) {
    LPSTR text = nullptr;
    if (!::ConvertSidToStringSidA(sid, &text)) return "unknown SID";
    std::string result = text;
    ::LocalFree(text);
    return result;
}

// Administrators counts only when it is enabled in an elevated token: the filtered token of an
// administrator's unelevated program holds the group as deny-only, and CheckTokenMembership
// sees that.
bool elevated_administrator(HANDLE token) {
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    if (!::GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) ||
        !elevation.TokenIsElevated) {
        return false;
    }
    HANDLE raw = nullptr;
    if (!::DuplicateToken(token, SecurityIdentification, &raw)) return false;
    const UniqueHandle identification(raw);
    BYTE administrators[SECURITY_MAX_SID_SIZE];
    DWORD administrators_size = sizeof administrators;
    BOOL member = FALSE;
    return ::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators,
                                &administrators_size) &&
           ::CheckTokenMembership(identification.get(), administrators, &member) && member;
}

std::optional<Peer> account_of(DWORD pid) {
    const UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) return std::nullopt;
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(process.get(), TOKEN_QUERY | TOKEN_DUPLICATE, &raw))
        return std::nullopt;
    const UniqueHandle token(raw);
    const std::vector<unsigned char> user = token_information(token.get(), TokenUser);
    if (user.empty()) return std::nullopt;
    const PSID sid = reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;
    const bool privileged =
        ::IsWellKnownSid(sid, WinLocalSystemSid) || elevated_administrator(token.get());
    return Peer{privileged, "pid " + std::to_string(pid) + " " + sid_text(sid)};
}

}  // namespace

std::optional<Peer> identify_listener(const TcpEndpoint& local) {
    in_addr local4{};
    if (::inet_pton(AF_INET, local.address.c_str(), &local4) != 1) return std::nullopt;
    const auto buffer = connection_table<MIB_TCPTABLE_OWNER_PID>(AF_INET, TCP_TABLE_OWNER_PID_LISTENER);
    if (buffer.empty()) return std::nullopt;
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID& row = table->table[i];
        if ((row.dwLocalAddr == local4.s_addr || row.dwLocalAddr == INADDR_ANY) &&
            same_port(row.dwLocalPort, local.port) && row.dwOwningPid != 0) {
            return account_of(row.dwOwningPid);
        }
    }
    return std::nullopt;
}

std::optional<Peer> identify_peer(const TcpEndpoint& client, const TcpEndpoint& server) {
    std::optional<DWORD> pid;
    in_addr client4{}, server4{};
    in6_addr client6{}, server6{};
    if (::inet_pton(AF_INET, client.address.c_str(), &client4) == 1 &&
        ::inet_pton(AF_INET, server.address.c_str(), &server4) == 1) {
        pid = owner_v4(client4, client.port, server4, server.port);
    } else if (::inet_pton(AF_INET6, client.address.c_str(), &client6) == 1 &&
               ::inet_pton(AF_INET6, server.address.c_str(), &server6) == 1) {
        pid = owner_v6(client6, client.port, server6, server.port);
=======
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
>>>>>>> main
    }
    // Older Windows and wine have no SIO_TCP_INFO. A reset connection has no peer name any more
    // (WSAENOTCONN), while a connection the peer closed for sending still has one.
    sockaddr_storage peer{};
    int length = sizeof peer;
    return ::getpeername(handle, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
}

}  // namespace vorn
