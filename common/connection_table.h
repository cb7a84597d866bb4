#pragma once
// Who holds a TCP socket on this machine. The answer comes from the operating system's
// connection table, never from the other end of a connection: connection_table_linux.cpp asks
// the kernel's socket diagnostics for one connection (reading /proc/net/tcp and tcp6 where it
// cannot) and reads those tables for listeners; connection_table_windows.cpp uses
// GetExtendedTcpTable and the owning process's token. The service asks who sent a request; the console asks who listens on the
// service's port.
//
// Threading: plain lookups without shared state; safe to call from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

struct TcpEndpoint {
    std::string address;  // text form: "127.0.0.1", "::1"
    std::uint16_t port = 0;
};

struct SocketOwner {
    // POSIX: uid 0 or the calling program's own effective uid. Windows: LocalSystem, or an
    // elevated member of Administrators.
    bool privileged = false;
    std::string account;  // for people and the audit trail: "uid 1000", "pid 4242 S-1-5-18"
    std::optional<unsigned> uid;  // POSIX: the owner's uid
};

// The owner of the live socket whose local end is `local` and whose remote end is `remote`.
// Nothing when no socket that a process still holds matches, or when the table cannot be read.
std::optional<SocketOwner> connection_owner(const TcpEndpoint& local, const TcpEndpoint& remote);

// A process that listens on a port, as far as this program may tell.
struct ListeningProcess {
    SocketOwner owner;
    std::optional<std::uint32_t> pid;  // nothing when no process could be found for the socket
    std::string image;                 // the program's path, or empty when it cannot be read
};

// The sockets listening on `port` that take connections to 127.0.0.1: bound to it or to a
// wildcard address. An owner that cannot be told is listed unprivileged, as "unknown". Empty
// when nothing listens or the table cannot be read.
std::vector<ListeningProcess> loopback_listeners(std::uint16_t port);

// Linux only (connection_table_linux.cpp), for tests of the table format. The owner uid in a
// /proc/net/tcp or tcp6 table of the socket with these local and remote ends. Rows that no
// process holds any more (inode 0: time-wait and orphaned sockets) are skipped, because the
// kernel reports uid 0 for some of them. Lines that do not parse are skipped.
std::optional<unsigned> socket_owner_in_table(std::string_view table, const TcpEndpoint& local,
                                              const TcpEndpoint& remote);
// The owner uids of the listening rows on `port` that take connections to 127.0.0.1.
std::vector<unsigned> loopback_listeners_in_table(std::string_view table, std::uint16_t port);

// Linux only (connection_table_linux.cpp). The inode of the live socket with these local and
// remote ends, which names it among a process's descriptors ("socket:[INODE]").
std::optional<unsigned long> connection_inode(const TcpEndpoint& local, const TcpEndpoint& remote);

// Windows only (connection_table_windows.cpp). The process the table names as holding the
// socket with local end `local` and remote end `remote`, and when the socket was made (FILETIME
// ticks, 0 when the table kept no time). Nothing when no row matches or it names pid 0.
struct SocketProcess {
    std::uint32_t pid = 0;
    std::uint64_t created = 0;
};
std::optional<SocketProcess> connection_process(const TcpEndpoint& local, const TcpEndpoint& remote);

// Windows only (connection_table_windows.cpp). The owner of the process now known as `pid`,
// provided that process can be the one that made a socket created at `socket_created` (FILETIME
// ticks): a process started after the socket only reuses the pid of the one that made it. A
// socket_created of 0 is refused, except under wine, whose table keeps no times.
std::optional<SocketOwner> owner_of_socket_process(std::uint32_t pid,
                                                   std::uint64_t socket_created);

}  // namespace vorn
