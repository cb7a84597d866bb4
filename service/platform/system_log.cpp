#include "system_log.h"

#include <mutex>

namespace vorn {
namespace {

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
        platform::write_to_system_log(level, event_id, message);
    } catch (...) {
        // The system log is a copy for administrators; its failure must never fail the caller.
    }
}

}  // namespace vorn
