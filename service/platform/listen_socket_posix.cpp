#include <sys/socket.h>

#include <cerrno>

#include "listen_socket.h"

namespace vorn {

std::error_code claim_address(std::uintptr_t socket) {
    const int yes = 1;
    if (::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0) {
        return {errno, std::generic_category()};
    }
    return {};
}

}  // namespace vorn
