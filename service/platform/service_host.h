#pragma once
// How the service program is hosted by the operating system. On Windows, when the service
// control manager started the program, it runs as the service "VORN": start pending while the
// start sequence runs, running once it listens, and ended on a stop request, which it accepts
// while the start is still pending too. The start's checkpoint advances each time a child
// process (a PowerShell run) has ended, the start sequence's only long steps; a start that
// makes no such progress for the stall limit is given up: the service reports itself stopped
// with ERROR_SERVICE_START_HANG, so the manager's recovery actions can restart it, and the
// process ends. Started from a console (and on POSIX always) the body simply runs.
// service_host_posix.cpp / service_host_windows.cpp.
//
// Threading: call run_hosted once, from main. The body runs on a thread of the host's choosing
// (the service's own thread under the service control manager); `listening` may be called from
// any thread, once.

#include <chrono>
#include <functional>

namespace vorn {

// The service's whole life. Calls `listening` once the control port is bound and returns the
// program's exit code; under the service control manager it only returns on failure.
using HostedBody = std::function<int(const std::function<void()>& listening)>;

// A start step may be one PowerShell run at its full time limit (60 s) or name resolution that
// waits out its timeouts; half a minute more than the longer of them.
inline constexpr std::chrono::seconds START_STALL_LIMIT{90};

// The restart-on-failure actions the service sets on itself under the service control manager:
// restart after each delay in turn (the last one repeats), and count failures afresh after a day
// without one. The self-test reads them back.
inline constexpr unsigned long RESTART_DELAYS_MS[] = {5000, 5000, 60000};
inline constexpr unsigned long RESTART_COUNT_RESET_SECONDS = 86400;

// Runs `body` under the platform's service host and returns the program's exit code.
// A stop request from the service control manager ends the process at once, as a kill would:
// the service keeps every file whole at every moment, so there is nothing to shut down.
// `stall_limit` is START_STALL_LIMIT but in the host's own tests.
int run_hosted(const HostedBody& body,
               std::chrono::milliseconds stall_limit = START_STALL_LIMIT);

}  // namespace vorn
