#pragma once
// The free space the audit trail keeps in reserve on its volume, as auditd's space_left does:
// below it, the records any local program can cause at will are dropped and counted, so that a
// flood cannot take the space the mode, a recovery and a reset need to be saved and recorded.
// The reserve is a twentieth of the volume, at most 64 MiB.
//
// Threading: safe to call from any thread.

#include <atomic>
#include <cstdint>
#include <filesystem>

namespace vorn {

inline constexpr std::uintmax_t MAX_TRAIL_RESERVE_BYTES = 64ull * 1024 * 1024;

// The reserve on a volume of `capacity` bytes.
std::uintmax_t trail_reserve(std::uintmax_t capacity);

class TrailSpace {
public:
    explicit TrailSpace(std::filesystem::path folder) : folder_(std::move(folder)) {}

    // Whether the folder's volume has less free space than its reserve. A volume whose space
    // cannot be told is taken as having room: a failed write says the rest.
    bool below_reserve() const;

    // Counts records dropped below the reserve; whether they begin a run of drops.
    bool count_dropped(std::uint64_t records = 1) { return dropped_.fetch_add(records) == 0; }
    // The records dropped since the last call, and the count begins anew.
    std::uint64_t take_dropped() { return dropped_.exchange(0); }

private:
    const std::filesystem::path folder_;
    std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace vorn
