#include <winsock2.h>

#include "listen_socket.h"

namespace vorn {

std::error_code claim_address(std::uintptr_t socket) {
    const BOOL yes = TRUE;
    if (::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                     reinterpret_cast<const char*>(&yes), sizeof yes) != 0) {
        return {::WSAGetLastError(), std::system_category()};
    }
    return {};
}

}  // namespace vorn
