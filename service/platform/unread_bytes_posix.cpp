/*
 * Asks the kernel how many bytes wait; a failed call gives false.
 */
#include <sys/ioctl.h>

#include "unread_bytes.h"

namespace vorn {

bool has_unread_bytes(std::uintptr_t socket) {
    int pending = 0;
    return ::ioctl(static_cast<int>(socket), FIONREAD, &pending) == 0 && pending > 0;
}

}  // namespace vorn
