#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "connection_table.h"
#include "machine_checks.h"

namespace vorn {

CheckResult check_data_directory(const std::filesystem::path& data_dir) {
    const char* const name = "data directory owner and access";
    struct stat status{};
    if (::lstat(data_dir.c_str(), &status) != 0) return {name, CheckState::failed, data_dir.string() + " cannot be read"};
    if (!S_ISDIR(status.st_mode)) return {name, CheckState::failed, data_dir.string() + " is no folder (or a link)"};
    if (status.st_uid != ::geteuid() && status.st_uid != 0) {
        return {name, CheckState::failed, data_dir.string() + " belongs to uid " + std::to_string(status.st_uid)};
    }
    // The rule the service holds the folder to (file_security_posix.cpp); the files that hold
    // secrets are private of their own.
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
    if ((status.st_mode & 022) != 0) {
        return {name, CheckState::failed, data_dir.string() + " has mode " + mode + ": others may write in it"};
    }
    return {name, CheckState::ok, "uid " + std::to_string(status.st_uid) + ", mode " + mode};
}

// The simulated machine logs to syslog, which has no sources to register, and has no service
// manager: there is nothing to fall short of.
CheckResult check_event_log_source() {
    return {"Event Log source and message file", CheckState::ok, "simulated machine: syslog, nothing to register"};
}

CheckResult check_service_configuration() {
    return {"service start type and restart actions", CheckState::ok,
            "simulated machine: no service manager, the program runs as started"};
}

CheckResult check_listener(std::uint16_t port) {
    const char* const name = "listener account";
    const std::vector<ListeningProcess> listeners = loopback_listeners(port);
    if (listeners.size() != 1) {
        return {name, CheckState::failed, std::to_string(listeners.size()) + " sockets listen on the control port"};
    }
    const SocketOwner& owner = listeners.front().owner;
    if (!owner.privileged) {
        return {name, CheckState::failed, "the control port is held by " + owner.account + ", not by this service"};
    }
    return {name, CheckState::ok, owner.account};
}

}  // namespace vorn
