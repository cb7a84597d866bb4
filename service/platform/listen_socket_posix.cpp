/*
 * Sets address reuse on the listening socket and clears a port by killing the process that holds
 * it. A sent SIGKILL does not mean that the sockets are closed yet, so success is read from /proc,
 * polled until the deadline.
 */
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "listen_socket.h"

namespace vorn {
namespace {

// Gone, or a zombie: either way its files and sockets are closed.
bool ended(std::uint32_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The name may itself contain ")", so the last one counts: "42 (a) b) Z 1" yields ") Z".
    const std::size_t end_of_name = line.rfind(')');
    return end_of_name != std::string::npos && line.compare(end_of_name, 3, ") Z") == 0;
}

}  // namespace

std::error_code claim_address(std::uintptr_t socket) {
    const int yes = 1;
    if (::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0) {
        return {errno, std::generic_category()};
    }
    return {};
}

bool may_end_port_holders() { return ::geteuid() == 0; }

bool end_port_holder(std::uint32_t pid) {
    // To kill(), pid 0 means the caller's whole process group.
    if (pid == 0 || static_cast<pid_t>(pid) == ::getpid() || ::kill(static_cast<pid_t>(pid), SIGKILL) != 0) {
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!ended(pid)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace vorn
