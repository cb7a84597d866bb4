#pragma once
// Who sent a request: the owner of the client's end of the very connection the request arrived
// on. The connection table (common/connection_table.h) names the owner of an address pair; an
// address pair can be reused once its connection is gone, so the answer holds only if the
// service's own socket for the connection is still connected after the table was read
// (socket_still_connected, peer_identity_linux.cpp and peer_identity_windows.cpp).
//
// A socket that a privileged process created and then handed to another process counts as that
// privileged process's: the table names the account that made the socket, and the privileged
// process chose to give its connection away.
//
// Threading: plain lookups without shared state; safe to call from any thread, as long as no
// other thread closes the socket meanwhile.

#include <cstdint>

#include "connection_table.h"

namespace vorn {

using Peer = SocketOwner;

<<<<<<< HEAD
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
=======
// Whether the service's accepted socket `socket` (a native handle) still holds its connection:
// established, or closed by the peer for sending only. A reset or closed connection's address
// pair may already belong to a new connection of someone else.
bool socket_still_connected(std::uintptr_t socket);
>>>>>>> main

}  // namespace vorn
