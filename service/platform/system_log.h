#pragma once
// The operating system's own log, where administrators and their monitoring tools look: the
// Windows Application Event Log under the source "VORN" (system_log_windows.cpp), syslog on
// POSIX (system_log_posix.cpp). Safe to call from any thread.
//
// A message is handed to a bounded queue and written by a thread of its own: the log's reader
// (journald, a syslog daemon, the Event Log service) is not the service's to trust, and a reader
// that stops reading must never hold up a request. Past the queue's bound messages are dropped
// and counted; once the log takes messages again, one message says how many were lost. The
// audit trail holds every record all the same.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace vorn {

enum class SystemLogLevel { information, warning, error };

// Messages waiting for the log at most, and their bytes at most.
inline constexpr std::size_t MAX_QUEUED_SYSTEM_LOG_MESSAGES = 1024;
inline constexpr std::size_t MAX_QUEUED_SYSTEM_LOG_BYTES = 4 * 1024 * 1024;

// The event id of the message that says how many messages the log did not take in time.
inline constexpr std::uint32_t SYSTEM_LOG_DROPPED_EVENT_ID = 102;

// Queues one message for the operating system's log: the Windows Application Event Log under the
// source "VORN", syslog on POSIX. Never blocks on the log and never throws; a message the queue
// has no room for is dropped and counted, and a failure to log is ignored.
void write_system_log(SystemLogLevel level, std::uint32_t event_id, const std::string& message) noexcept;

// Waits until every queued message has been handed to the log, at most `limit`; whether it got
// there. For tests and for a program about to end.
bool flush_system_log(std::chrono::milliseconds limit);

// For tests: while an observer is set, each write_system_log call hands it the same arguments
// as the call is made (the Event Log keeps nothing under wine). An empty function removes it.
using SystemLogObserver = std::function<void(SystemLogLevel, std::uint32_t, const std::string&)>;
void set_system_log_observer(SystemLogObserver observer);

namespace platform {
// The platform half of write_system_log, called on the log's own thread; may block, may throw
// (the caller swallows it).
void write_to_system_log(SystemLogLevel level, std::uint32_t event_id, const std::string& message);
// Windows only: the one string handed to the Event Log for `message`, cut to what ReportEventW
// takes and never inside a surrogate pair.
std::wstring event_log_text(const std::string& message);
// Windows only: the user the Event Log entry for `message` names, as a SID's text: the account
// an audit record names in its detail ("account": "pid 4242 S-1-5-21-..."), the caller of a
// refused request or of a summary's requests; otherwise the service's own account.
std::string event_log_user(const std::string& message);
}  // namespace platform

}  // namespace vorn
