#include "service_host.h"

namespace vorn {

// A POSIX service manager (systemd and the like) just runs the program.
int run_hosted(const HostedBody& body, std::chrono::milliseconds) {
    return body([] {});
}

}  // namespace vorn
