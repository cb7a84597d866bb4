#pragma once
// Runs independent calls fn(0) .. fn(count - 1) on a bounded number of threads, the calling
// thread among them, so that a list of slow steps (PowerShell runs, name lookups) takes about as
// long as its slowest steps instead of the sum of all of them.
//
// Threading: fn is called from up to `limit` threads at once and must be safe for that; results
// belong in per-index slots, so the caller can read them in index order afterwards.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "powershell_lane.h"

namespace vorn {

// Indices are started in increasing order. When a call throws, no further index is started;
// once the calls under way have returned, the exception of the lowest index that threw is
// rethrown: the one a plain loop from 0 upward would have met first. A thread that cannot be
// created leaves its share of the work to the others. Helpers run in the caller's PowerShell
// lane.
template <typename Fn>
void for_each_bounded(std::size_t count, std::size_t limit, Fn&& fn) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stopped{false};
    std::mutex failure_mutex;
    std::size_t failed_index = std::numeric_limits<std::size_t>::max();  // guarded by failure_mutex
    std::exception_ptr failure;                                          // guarded by failure_mutex
    const auto work = [&] {
        while (!stopped.load()) {
            const std::size_t i = next.fetch_add(1);
            if (i >= count) return;
            try {
                fn(i);
            } catch (...) {
                std::lock_guard lock(failure_mutex);
                if (i < failed_index) {
                    failed_index = i;
                    failure = std::current_exception();
                }
                stopped = true;
            }
        }
    };
    {
        const std::size_t threads = std::min(count, std::max<std::size_t>(limit, 1));
        std::vector<std::jthread> helpers;
        helpers.reserve(threads);
        const PowerShellLane lane = current_powershell_lane;
        for (std::size_t t = 1; t < threads; ++t) {  // the calling thread is the first
            try {
                helpers.emplace_back([&, lane] {
                    const PowerShellLaneScope in_lane(lane);
                    work();
                });
            } catch (const std::system_error&) {
                break;
            }
        }
        work();
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace vorn
