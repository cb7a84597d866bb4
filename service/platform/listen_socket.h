#pragma once
// How the service's listening socket holds its address, and ends a program that would keep it
// from the service. POSIX: address reuse, so that a
// restarted service binds at once while connections of the previous one wait out TIME_WAIT.
// Windows: exclusive use (SO_EXCLUSIVEADDRUSE); there address reuse would let any other
// program bind the same address and port and be handed the console's connections.
//
// Threading: no shared state.

#include <cstdint>
#include <system_error>

namespace vorn {

// Call on the opened, not yet bound socket (a native handle).
std::error_code claim_address(std::uintptr_t socket);

// Whether this program may end programs of other accounts that hold its port: it runs as root
// (POSIX) or LocalSystem (Windows).
bool may_end_port_holders();

// Ends the process `pid` and waits up to a second for it to be gone, so that its sockets are
// closed; false when it could not be ended.
bool end_port_holder(std::uint32_t pid);

}  // namespace vorn
