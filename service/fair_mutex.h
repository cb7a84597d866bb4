#pragma once
// A mutex handed over in the order it was asked for (a ticket lock). A plain mutex lets a thread
// that unlocks and locks again in a loop take it back before a waiting one wakes, so a stream of
// requests can keep another request out for as long as the stream lasts; here each locker waits
// only for those that asked before it. Meets BasicLockable: use it with std::lock_guard.
// Safe to call from any thread; not recursive.

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vorn {

class FairMutex {
public:
    void lock() {
        std::unique_lock guard(mutex_);
        const std::uint64_t ticket = next_ticket_++;
        turn_.wait(guard, [&] { return now_serving_ == ticket; });
    }

    void unlock() {
        {
            std::lock_guard guard(mutex_);
            ++now_serving_;
        }
        turn_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable turn_;
    std::uint64_t next_ticket_ = 0;  // guarded by mutex_
    std::uint64_t now_serving_ = 0;  // guarded by mutex_
};

}  // namespace vorn
