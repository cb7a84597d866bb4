#pragma once
// One local-AI sweep shared by everyone who asks while it is due. A caller always gets the
// report of a sweep that began after its call: when none is running it runs its own at once;
// when one is running it waits for that one to end and then for the next, which the first of
// the waiting callers runs for all of them. So at most one sweep runs and one is pending,
// however many status queries come at once.
//
// Threading: safe from any thread. The sweep function runs on the calling thread, without the
// lock held.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>

#include "local_ai.h"

namespace vorn {

class SharedSweep {
public:
    using Clock = std::chrono::steady_clock;

    // The report of a sweep that began after this call: `sweep` itself, or the one another
    // caller ran. A sweep that threw throws the same to every caller that shared it.
    local_ai::LocalAiReport run_after_now(const std::function<local_ai::LocalAiReport()>& sweep);

    // When the latest sweep began; nothing before the first.
    std::optional<Clock::time_point> last_start() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable finished_cv_;
    std::uint64_t started_ = 0;   // guarded by mutex_: sweeps begun
    std::uint64_t finished_ = 0;  // guarded by mutex_: sweeps ended
    bool running_ = false;        // guarded by mutex_
    std::optional<Clock::time_point> last_start_;  // guarded by mutex_
    local_ai::LocalAiReport last_report_;          // guarded by mutex_: of sweep finished_
    std::exception_ptr last_failure_;              // guarded by mutex_: likewise
};

}  // namespace vorn
