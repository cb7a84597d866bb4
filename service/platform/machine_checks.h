#pragma once
// What the self-test asks the operating system about the installation (service/selftest.h).
// machine_checks_windows.cpp: the service control manager, the registry and the security
// descriptors; where wine keeps nothing to read, the answer is "not checkable here".
// machine_checks_posix.cpp: the simulated machine, which has no service manager and no Event
// Log; there the account and mode of the data directory are what is checked.
// Safe to call from any thread.

#include <cstdint>
#include <filesystem>
#include <string>

namespace vorn {

enum class CheckState { ok, failed, not_checkable };

struct CheckResult {
    std::string name;
    CheckState state = CheckState::failed;
    std::string detail;  // the figure or account for ok, the failure, or why it cannot be checked

    bool operator==(const CheckResult&) const = default;
};

// The data directory belongs to this account or administrators, is no link, and nobody else may
// use it (on Windows: its access list is the protected one the service sets).
CheckResult check_data_directory(const std::filesystem::path& data_dir);

// The Event Log source "VORN" is registered with this program as its message file, and the
// message table in it holds the service's first event.
CheckResult check_event_log_source();

// The service "VORN" starts automatically as LocalSystem from this program's quoted path, and
// has the restart actions it sets at start (service_host.h).
CheckResult check_service_configuration();

// One socket listens on `port` for 127.0.0.1, and it is this privileged program's.
CheckResult check_listener(std::uint16_t port);

}  // namespace vorn
