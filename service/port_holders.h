#pragma once
// What the service does while another program holds 127.0.0.1:8765, which any local program may
// bind while the service is down (an upgrade, a crash, a restart). Enforcement does not need
// the port and goes on; the server tries the bind again every second (S::bind_when_free). The
// holders are named once, with pid, program and account, in the audit trail (PORT_HELD) and
// the system log; when the service runs as root or LocalSystem, a holder that is not
// privileged is ended (PORT_HOLDER_ENDED, each time) and the bind is tried again at once.
//
// Threading: called from the server's threads one at a time (S::PortHeld).

#include <system_error>

#include "core.h"

namespace vorn {

class PortHolders {
public:
    explicit PortHolders(Core& core) : core_(core) {}
    // S::PortHeld: true when a holder was ended, so the port may be free now.
    bool operator()(const std::error_code& error);

private:
    void audit(const char* event, const Json& detail);

    Core& core_;
    bool named_ = false;
};

}  // namespace vorn
