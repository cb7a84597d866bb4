#pragma once
// Keeps tests that use the fixed port 127.0.0.1:8765 or name resolution apart from each other
// and from a service running on the machine. Call isolate_process() before the process starts
// any thread: network namespaces are per thread, and new threads inherit them.

#include <string>
#include <string_view>
#include <vector>

namespace vorn::test {

// Moves this process into a private network namespace with lo up and a private mount namespace
// where /etc/hosts, /etc/resolv.conf and /etc/nsswitch.conf are files of its own (names come
// from the hosts file alone; DNS fails at once) and /dev is a copy without /dev/log, so no
// syslog write reaches the machine's log. Where namespaces are unavailable, takes a
// machine-wide lock for the life of the process instead and returns false. Idempotent.
bool isolate_process();

// Binds a datagram socket at the private /dev/log, where syslog writes of this process and of
// the programs it starts arrive; the caller closes it. Requires isolate_process() to have
// returned true.
int capture_system_log();

// The messages waiting on a capture_system_log() socket, each without the syslog header
// ("<30>Dec 21 01:40:00 VORN[1234]: ").
std::vector<std::string> system_log_messages(int fd);

// Replaces the private hosts file's content. Requires isolate_process() to have returned true.
void set_hosts(std::string_view content);

}  // namespace vorn::test
