#pragma once
// Keeps tests that use the fixed port 127.0.0.1:8765 or name resolution apart from each other
// and from a service running on the machine. Call isolate_process() before the process starts
// any thread: network namespaces are per thread, and new threads inherit them.

#include <string_view>

namespace vorn::test {

// Moves this process into a private network namespace with lo up and a private mount namespace
// where /etc/hosts, /etc/resolv.conf and /etc/nsswitch.conf are files of its own (names come
// from the hosts file alone; DNS fails at once). Where namespaces are unavailable, takes a
// machine-wide lock for the life of the process instead and returns false. Idempotent.
bool isolate_process();

// Replaces the private hosts file's content. Requires isolate_process() to have returned true.
void set_hosts(std::string_view content);

}  // namespace vorn::test
