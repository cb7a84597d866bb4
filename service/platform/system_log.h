#pragma once
// The operating system's own log, where administrators and their monitoring tools look: the
// Windows Application Event Log under the source "VORN" (system_log_windows.cpp), syslog on
// POSIX (system_log_posix.cpp). Safe to call from any thread.

#include <cstdint>
#include <functional>
#include <string>

namespace vorn {

enum class SystemLogLevel { information, warning, error };

// Hands one message to the operating system's log: the Windows Application Event Log under the
// source "VORN", syslog on POSIX. Never throws; a failure to log is ignored.
void write_system_log(SystemLogLevel level, std::uint32_t event_id, const std::string& message) noexcept;

// For tests: while an observer is set, each write_system_log call hands it the same arguments
// right before the operating system gets the message (the Event Log keeps nothing under wine).
// An empty function removes it.
using SystemLogObserver = std::function<void(SystemLogLevel, std::uint32_t, const std::string&)>;
void set_system_log_observer(SystemLogObserver observer);

namespace platform {
// The platform half of write_system_log; may throw, the caller swallows it.
void write_to_system_log(SystemLogLevel level, std::uint32_t event_id, const std::string& message);
}  // namespace platform

}  // namespace vorn
