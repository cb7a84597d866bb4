#pragma once
// How the service's listening socket holds its address. POSIX: address reuse, so that a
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

}  // namespace vorn
