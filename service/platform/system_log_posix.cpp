#include <syslog.h>

#include "system_log.h"

namespace vorn::platform {
namespace {

int priority_of(SystemLogLevel level) {
    switch (level) {
        case SystemLogLevel::warning: return LOG_WARNING;
        case SystemLogLevel::error: return LOG_ERR;
        case SystemLogLevel::information: break;
    }
    return LOG_INFO;
}

}  // namespace

void write_to_system_log(SystemLogLevel level, std::uint32_t, const std::string& message) {
    // syslog keeps no event ids: the message names its event itself. openlog is called once;
    // syslog connects to /dev/log on first use and reconnects after a failure by itself.
    static const bool opened = (::openlog("VORN", LOG_PID, LOG_DAEMON), true);
    static_cast<void>(opened);
    ::syslog(priority_of(level), "%s", message.c_str());
}

}  // namespace vorn::platform
