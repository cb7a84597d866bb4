#include "system_log.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "thread_name.h"

namespace vorn {
namespace {

struct Message {
    SystemLogLevel level;
    std::uint32_t event_id;
    std::string text;
};

// The queue and its writer thread. Made once and never destroyed: the thread runs for the life
// of the process and may still be inside the log when the process ends.
class SystemLogQueue {
public:
    void push(SystemLogLevel level, std::uint32_t event_id, const std::string& text) {
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            if (!started_) {
                std::thread([this] { drain(); }).detach();
                started_ = true;
            }
            if (queued_.size() >= MAX_QUEUED_SYSTEM_LOG_MESSAGES ||
                queued_bytes_ + text.size() > MAX_QUEUED_SYSTEM_LOG_BYTES) {
                ++dropped_;
            } else {
                queued_bytes_ += text.size();
                queued_.push_back(Message{level, event_id, text});
            }
            // Only the first message for a writer that sleeps wakes it, outside the lock: one
            // that is writing looks at the queue again before it sleeps.
            wake = std::exchange(asleep_, false);
        }
        if (wake) wake_.notify_one();
    }

    bool flush(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return idle_.wait_for(lock, limit, [&] { return queued_.empty() && !writing_; });
    }

private:
    void drain() {
        set_current_thread_name("vorn-syslog");
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] {
                asleep_ = queued_.empty() && dropped_ == 0;
                return !asleep_;
            });
            Message message;
            if (!queued_.empty()) {
                message = std::move(queued_.front());
                queued_.pop_front();
                queued_bytes_ -= message.text.size();
            } else {
                // The log took everything that was queued before the drops: it is taking
                // messages again, so the run of drops has ended.
                message = Message{SystemLogLevel::warning, SYSTEM_LOG_DROPPED_EVENT_ID,
                                  std::to_string(dropped_) +
                                      " messages were not written to the system log, which did not take them in "
                                      "time; the audit trail holds every record"};
                dropped_ = 0;
            }
            writing_ = true;
            lock.unlock();
            try {
                platform::write_to_system_log(message.level, message.event_id, message.text);
            } catch (...) {
                // The system log is a copy for administrators; its failure is not the service's.
            }
            lock.lock();
            writing_ = false;
            if (queued_.empty()) idle_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<Message> queued_;  // all members guarded by mutex_
    std::size_t queued_bytes_ = 0;
    unsigned long dropped_ = 0;
    bool writing_ = false;
    bool asleep_ = false;  // the writer waits for wake_
    bool started_ = false;
};

SystemLogQueue& queue() {
    static SystemLogQueue* const made = new SystemLogQueue;
    return *made;
}

std::mutex observer_mutex;
SystemLogObserver observer;  // guarded by observer_mutex

}  // namespace

void set_system_log_observer(SystemLogObserver replacement) {
    std::lock_guard lock(observer_mutex);
    observer = std::move(replacement);
}

void write_system_log(SystemLogLevel level, std::uint32_t event_id, const std::string& message) noexcept {
    try {
        {
            std::lock_guard lock(observer_mutex);
            if (observer) observer(level, event_id, message);
        }
        queue().push(level, event_id, message);
    } catch (...) {
        // Out of memory or threads: the message is lost, the caller goes on.
    }
}

bool flush_system_log(std::chrono::milliseconds limit) { return queue().flush(limit); }

}  // namespace vorn
