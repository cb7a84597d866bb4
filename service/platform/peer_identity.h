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

// Whether the service's accepted socket `socket` (a native handle) still holds its connection:
// established, or closed by the peer for sending only. A reset or closed connection's address
// pair may already belong to a new connection of someone else.
bool socket_still_connected(std::uintptr_t socket);

}  // namespace vorn
