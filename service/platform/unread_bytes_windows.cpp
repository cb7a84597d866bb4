/*
 * Asks Winsock for the waiting byte count; a failed call gives false.
 */
#include <winsock2.h>

#include "unread_bytes.h"

namespace vorn {

bool has_unread_bytes(std::uintptr_t socket) {
    u_long pending = 0;
    return ::ioctlsocket(static_cast<SOCKET>(socket), FIONREAD, &pending) == 0 && pending > 0;
}

}  // namespace vorn
