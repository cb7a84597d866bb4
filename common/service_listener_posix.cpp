/*
 * Judges the server side of a TCP connection by the account that owns it, polling until the
 * connection table names an owner or the wait runs out. A separate check matches the socket's
 * inode against the open descriptors of one process.
 */
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <thread>

#include "service_listener.h"

namespace vorn {

ListenerCheck check_listener(const TcpEndpoint& server, const TcpEndpoint& client,
                             std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::optional<SocketOwner> owner;
    while (!(owner = connection_owner(server, client))) {
        // The table is asked at least once, even with a wait of zero; the default result returned
        // here carries UNIDENTIFIED.
        if (std::chrono::steady_clock::now() >= deadline) return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ListenerCheck check{ListenerCheck::Verdict::STRANGER, owner->account, ""};
    // Root is tested first, so a caller that is root itself gets SERVICE without the demo note.
    if (owner->uid == 0) {
        check.verdict = ListenerCheck::Verdict::SERVICE;
    } else if (owner->uid == ::geteuid()) {
        const char* demo = std::getenv("VORN_DEMO");
        if (demo && std::string_view(demo) == "1") {
            check.verdict = ListenerCheck::Verdict::SERVICE;
            check.note = "the service runs as " + owner->account +
                         ", this account: a demo, which any program of this account could "
                         "stand in for";
        }
    }
    return check;
}

bool connection_served_by(std::uint32_t pid, const TcpEndpoint& server, const TcpEndpoint& client) {
    const std::optional<unsigned long> inode = connection_inode(server, client);
    if (!inode) return false;
    // Linux shows a socket descriptor as a link that reads, for inode 12345, socket:[12345].
    const std::string socket = "socket:[" + std::to_string(*inode) + "]";
    std::error_code error;
    // With an error code, a directory that cannot be opened gives an empty range, and so false,
    // rather than an exception.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::error_code unreadable;
        if (std::filesystem::read_symlink(entry.path(), unreadable).string() == socket) return true;
    }
    return false;
}

}  // namespace vorn
