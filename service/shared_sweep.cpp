#include "shared_sweep.h"

namespace vorn {

local_ai::LocalAiReport SharedSweep::run_after_now(
    const std::function<local_ai::LocalAiReport()>& sweep) {
    std::unique_lock lock(mutex_);
    // The first sweep to begin after this call: the next one, whether or not one runs now.
    const std::uint64_t wanted = started_ + 1;
    while (finished_ < wanted) {
        if (running_) {
            finished_cv_.wait(lock);
            continue;
        }
        running_ = true;
        ++started_;
        last_start_ = Clock::now();
        lock.unlock();
        local_ai::LocalAiReport report;
        std::exception_ptr failure;
        try {
            report = sweep();
        } catch (...) {
            failure = std::current_exception();
        }
        lock.lock();
        running_ = false;
        ++finished_;
        last_report_ = std::move(report);
        last_failure_ = failure;
        finished_cv_.notify_all();
    }
    // A later sweep than the wanted one may have ended meanwhile: it began after this call too.
    if (last_failure_) std::rethrow_exception(last_failure_);
    return last_report_;
}

std::optional<SharedSweep::Clock::time_point> SharedSweep::last_start() const {
    std::lock_guard lock(mutex_);
    return last_start_;
}

}  // namespace vorn
