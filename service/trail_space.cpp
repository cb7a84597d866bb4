/*
 * Works out a volume's reserve and compares the available space with it.
 */
#include "trail_space.h"

#include <algorithm>
#include <system_error>

namespace vorn {

// The cap takes over once a volume reaches 1280 MiB.
std::uintmax_t trail_reserve(std::uintmax_t capacity) { return std::min(MAX_TRAIL_RESERVE_BYTES, capacity / 20); }

bool TrailSpace::below_reserve() const {
    std::error_code unknown;
    const std::filesystem::space_info space = std::filesystem::space(folder_, unknown);
    if (unknown || space.capacity == static_cast<std::uintmax_t>(-1)) return false;
    return space.available < trail_reserve(space.capacity);
}

}  // namespace vorn
