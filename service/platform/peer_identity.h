#pragma once
// Who is at the other end of a loopback connection, and whether that account may lift the
// isolation. The answer comes from the operating system's connection table, never from the
// client: peer_identity_linux.cpp reads /proc/net/tcp and tcp6, peer_identity_windows.cpp uses
// GetExtendedTcpTable and the owning process's token.
//
// Threading: plain lookups without shared state; safe to call from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorn {

struct TcpEndpoint {
    std::string address;  // text form: "127.0.0.1", "::1"
    std::uint16_t port = 0;
};

struct Peer {
    // POSIX: uid 0 or the service's own uid. Windows: LocalSystem, or an elevated member of
    // Administrators.
    bool privileged = false;
    std::string account;  // for the audit trail: "uid 1000", "pid 4242 S-1-5-18"
};

// The owner of the live socket whose local end is `client` and whose remote end is `server`,
// as the client sees its connection. Nothing when no socket that a process still holds
// matches, or when the table cannot be read.
std::optional<Peer> identify_peer(const TcpEndpoint& client, const TcpEndpoint& server);

// The owner of the socket listening on `local`, as a client sees who serves it: a program of
// any account may listen on a port while the service is not running. Nothing when no listener
// is found or the table cannot be read.
std::optional<Peer> identify_listener(const TcpEndpoint& local);

// Linux only (defined in peer_identity_linux.cpp): the owner uid in a /proc/net/tcp or tcp6 table
// of the socket with these local and remote ends. Rows that no process holds any more (inode 0:
// time-wait and orphaned sockets) are skipped, because the kernel reports uid 0 for some of them.
// Lines that do not parse are skipped.
std::optional<unsigned> socket_owner_in_table(std::string_view table, const TcpEndpoint& local,
                                              const TcpEndpoint& remote);

}  // namespace vorn
