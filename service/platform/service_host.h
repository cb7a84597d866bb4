#pragma once
// How the service program is hosted by the operating system. On Windows, when the service
// control manager started the program, it runs as the service "VORN": start pending while the
// start sequence runs, running once it listens, and ended on a stop request. Started from a
// console (and on POSIX always) the body simply runs. service_host_posix.cpp /
// service_host_windows.cpp.
//
// Threading: call run_hosted once, from main. The body runs on a thread of the host's choosing
// (the service's own thread under the service control manager); `listening` may be called from
// any thread, once.

#include <functional>

namespace vorn {

// The service's whole life. Calls `listening` once the control port is bound and returns the
// program's exit code; under the service control manager it only returns on failure.
using HostedBody = std::function<int(const std::function<void()>& listening)>;

// Runs `body` under the platform's service host and returns the program's exit code.
// A stop request from the service control manager ends the process at once, as a kill would:
// the service keeps every file whole at every moment, so there is nothing to shut down.
int run_hosted(const HostedBody& body);

}  // namespace vorn
