/*
 * Answers which account holds a TCP connection and which processes listen on a loopback port,
 * going by what the Linux kernel reports. A connection query turns both ends into 16-byte
 * addresses and asks socket diagnostics over netlink, then falls back to the text tables under
 * /proc/net when that gives no usable answer. A listener query reads the tables straight away and
 * walks /proc to match a socket's inode with a process. Table text goes through one parser that
 * drops malformed rows, so the lookups compare parsed values only. Nothing is cached between
 * calls.
 */
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "connection_table.h"

namespace vorn {
namespace {

// Addresses are compared in IPv6 form, an IPv4 address as ::ffff:a.b.c.d, so a client that
// connected through an IPv6 socket is found in tcp6 under its mapped address.
using Address = std::array<unsigned char, 16>;

constexpr Address v4_mapped(const unsigned char* v4) {
    Address mapped{};
    mapped[10] = mapped[11] = 0xFF;
    for (int i = 0; i < 4; ++i) mapped[12 + i] = v4[i];
    return mapped;
}

constexpr unsigned char LOOPBACK_V4[4] = {127, 0, 0, 1};
// Its mapped form also supplies the twelve-byte prefix by which diag_owner recognises IPv4.
constexpr unsigned char ANY_V4[4] = {0, 0, 0, 0};
// The local addresses of a listener that takes connections to 127.0.0.1.
constexpr std::array<Address, 3> LOOPBACK_LISTENING = {v4_mapped(LOOPBACK_V4), v4_mapped(ANY_V4),
                                                       Address{}};
// TCP_LISTEN in the kernel's numbering. The tables print it in hex and a diagnostics reply carries
// it as a number, so both paths compare against this value.
constexpr unsigned LISTEN_STATE = 0x0A;

std::optional<Address> address_of(const std::string& text) {
    Address address{};
    if (::inet_pton(AF_INET6, text.c_str(), address.data()) == 1) return address;
    unsigned char v4[4];
    if (::inet_pton(AF_INET, text.c_str(), v4) == 1) return v4_mapped(v4);
    return std::nullopt;
}

// Succeeds only when the whole text is one number that fits the type. "12ab" in base 10 fails, yet
// leaves 12 in `number`, so callers may use the value only on success.
template <typename Number>
bool parse_number(std::string_view text, Number& number, int base) {
    if (text.empty()) return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number, base);
    return error == std::errc() && end == text.data() + text.size();
}

// The kernel prints each 32-bit word of the address as the number it is in this machine's byte
// order, so reading the number back into memory restores the address's bytes.
std::optional<Address> table_address(std::string_view hex) {
    // Eight hex digits are one IPv4 word, thirty-two the four words of an IPv6 address.
    if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
    unsigned char bytes[16];
    for (std::size_t i = 0; i < hex.size(); i += 8) {
        std::uint32_t word = 0;
        if (!parse_number(hex.substr(i, 8), word, 16)) return std::nullopt;
        // Two hex digits make a byte, so the word at digit 8 lands at byte 4. On a little-endian
        // machine "0100007F" is stored as 7F 00 00 01, which is 127.0.0.1.
        std::memcpy(bytes + i / 2, &word, sizeof word);
    }
    if (hex.size() == 8) return v4_mapped(bytes);
    Address address{};
    std::memcpy(address.data(), bytes, address.size());
    return address;
}

struct TableEnd {
    Address address;
    std::uint16_t port;
};

// Splits a field such as "0100007F:1F90" at the colon. The port is printed as an ordinary
// four-digit hex number, here 8080, so unlike the address it needs no care about byte order.
std::optional<TableEnd> table_end(std::string_view field) {
    const std::size_t colon = field.find(':');
    if (colon == std::string_view::npos || field.size() - colon - 1 != 4) return std::nullopt;
    const auto address = table_address(field.substr(0, colon));
    std::uint16_t port = 0;
    if (!address || !parse_number(field.substr(colon + 1), port, 16)) return std::nullopt;
    return TableEnd{*address, port};
}

// A run of blanks counts as one separator, because the table pads its columns. The returned views
// point into `line` and are valid only as long as its text.
std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

// Holds values, not views into the table: callers hand held_rows a temporary string, which may be
// gone while they loop over the rows.
struct TableRow {
    TableEnd local;
    TableEnd remote;
    unsigned state;
    unsigned uid;
    unsigned long inode;
};

// The rows that a process still holds (inode not 0), in table order.
std::vector<TableRow> held_rows(std::string_view table) {
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
    constexpr std::size_t LOCAL = 1, REMOTE = 2, STATE = 3, UID = 7, INODE = 9;
    std::vector<TableRow> rows;
    while (!table.empty()) {
        // Without a final line feed find returns npos, which min turns into the rest of the text.
        // The same guard on end + 1 keeps remove_prefix in bounds.
        const std::size_t end = std::min(table.find('\n'), table.size());
        const std::vector<std::string_view> fields = fields_of(table.substr(0, end));
        table.remove_prefix(std::min(end + 1, table.size()));
        // Data rows open with a slot number such as "0:", while the heading's "sl" has no colon
        // and is skipped here. The size test comes first so that the indexed fields exist.
        if (fields.size() <= INODE || fields[0].empty() || fields[0].back() != ':') continue;
        const auto local = table_end(fields[LOCAL]);
        const auto remote = table_end(fields[REMOTE]);
        unsigned state = 0, uid = 0;
        unsigned long inode = 0;
        if (local && remote && parse_number(fields[STATE], state, 16) &&
            parse_number(fields[UID], uid, 10) && parse_number(fields[INODE], inode, 10) &&
            inode != 0) {
            rows.push_back(TableRow{*local, *remote, state, uid, inode});
        }
    }
    return rows;
}

// A file that cannot be opened gives an empty string and therefore no rows, so a machine without
// the IPv6 table still gets its IPv4 answers.
std::string read_table(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// Connection lookups stop at the first match in this order; the listener lookup gathers rows from
// both.
constexpr const char* TABLES[] = {"/proc/net/tcp", "/proc/net/tcp6"};

// The process holding the socket with this inode, found among the open files of every process
// this program may look into: the first one, when the socket was handed on.
std::optional<std::uint32_t> process_of_socket(unsigned long inode) {
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    std::error_code error;
    for (const auto& process : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = process.path().filename().string();
        std::uint32_t pid = 0;
        // Processes are the entries named by a number; others, such as "self", fail to parse.
        if (!parse_number(std::string_view(name), pid, 10)) continue;
        std::error_code unreadable;
        // Listing another account's descriptors may be refused. The iterator then starts at its
        // end, and the search goes on with the next process.
        for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", unreadable)) {
            std::error_code gone;
            // A descriptor closed since the listing gives an empty path, which cannot equal
            // `wanted`.
            if (std::filesystem::read_symlink(fd.path(), gone).string() == wanted) return pid;
        }
    }
    return std::nullopt;
}

// Empty when the link cannot be read, for instance because the process has exited or belongs to
// another account.
std::string image_of(std::uint32_t pid) {
    std::error_code error;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
}

// The kernel's socket-diagnostics query for the one socket with these ends: a lookup in its
// connection hash, where reading the tables costs a pass over every socket of the machine (and
// a flood of short connections leaves thousands in TIME_WAIT). Nothing when the kernel has no
// such socket that a process holds; the tables are read when the query itself cannot be made.
enum class DiagAnswer { found, none, unavailable };

// Sets `uid` only for `found`. The caller takes `none` as final and reads the tables on
// `unavailable`, so a failure to ask or to understand the reply has to be reported as
// `unavailable`.
DiagAnswer diag_owner(const Address& local, std::uint16_t local_port, const Address& remote,
                      std::uint16_t remote_port, unsigned& uid) {
    const Address mapped_prefix = v4_mapped(ANY_V4);
    // Both ends must carry the mapped prefix before the query goes out as AF_INET.
    const bool v4 = std::equal(local.begin(), local.begin() + 12, mapped_prefix.begin()) &&
                    std::equal(remote.begin(), remote.begin() + 12, mapped_prefix.begin());
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } query{};
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // Without a dump flag the kernel looks up a single socket, so one recv below takes the whole
    // answer.
    query.header.nlmsg_flags = NLM_F_REQUEST;
    query.request.sdiag_family = v4 ? AF_INET : AF_INET6;
    query.request.sdiag_protocol = IPPROTO_TCP;
    query.request.idiag_states = ~0u;
    query.request.id.idiag_sport = htons(local_port);
    query.request.id.idiag_dport = htons(remote_port);
    // The IPv4 address is bytes 12 to 15 of the mapped form and fills only the first four bytes of
    // the request's field.
    std::memcpy(query.request.id.idiag_src, v4 ? local.data() + 12 : local.data(), v4 ? 4 : 16);
    std::memcpy(query.request.id.idiag_dst, v4 ? remote.data() + 12 : remote.data(), v4 ? 4 : 16);
    // No cookie is known beforehand; this value makes the kernel match on the ends alone.
    query.request.id.idiag_cookie[0] = query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return DiagAnswer::unavailable;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    alignas(nlmsghdr) char reply[8192];
    // Stays -1 when the send fails or is short, so the descriptor is closed in one place and one
    // length check covers both calls.
    ssize_t received = -1;
    if (::sendto(fd, &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
        static_cast<ssize_t>(sizeof query)) {
        received = ::recv(fd, reply, sizeof reply, 0);
    }
    ::close(fd);
    if (received < static_cast<ssize_t>(sizeof(nlmsghdr))) return DiagAnswer::unavailable;
    const auto* header = reinterpret_cast<const nlmsghdr*>(reply);
    // Checks that the length the message claims fits in what was received, before anything past
    // the header is read.
    if (!NLMSG_OK(header, static_cast<unsigned>(received))) return DiagAnswer::unavailable;
    if (header->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
        // ENOENT means that no socket has these ends. Another error, such as missing diagnostics
        // support, says nothing about the connection.
        return error->error == -ENOENT ? DiagAnswer::none : DiagAnswer::unavailable;
    }
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return DiagAnswer::unavailable;
    }
    const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    // A listener found in place of a connection that is gone, or a socket no process holds
    // (TIME_WAIT), is not the connection asked for.
    if (socket->idiag_state == LISTEN_STATE || socket->idiag_inode == 0 ||
        socket->id.idiag_dport != htons(remote_port)) {
        return DiagAnswer::none;
    }
    uid = socket->idiag_uid;
    return DiagAnswer::found;
}

// The second test depends on who asks: to a program running as uid 1000, "uid 1000" is privileged,
// while to one running as uid 1001 it is not.
SocketOwner owner_of_uid(unsigned uid) {
    return SocketOwner{uid == 0 || uid == ::geteuid(), "uid " + std::to_string(uid), uid};
}

}  // namespace

// The order of the ends matters. A loopback connection has two rows, say port 50000 to 8080 and
// 8080 to 50000, and `local` decides which side's uid is returned.
std::optional<unsigned> socket_owner_in_table(std::string_view table, const TcpEndpoint& local,
                                              const TcpEndpoint& remote) {
    const auto local_address = address_of(local.address);
    const auto remote_address = address_of(remote.address);
    if (!local_address || !remote_address) return std::nullopt;
    for (const TableRow& row : held_rows(table)) {
        if (row.local.address == *local_address && row.local.port == local.port &&
            row.remote.address == *remote_address && row.remote.port == remote.port) {
            return row.uid;
        }
    }
    return std::nullopt;
}

// Goes to the tables directly, without the diagnostics query, because it needs the inode and not
// the owner.
std::optional<unsigned long> connection_inode(const TcpEndpoint& local, const TcpEndpoint& remote) {
    const auto local_address = address_of(local.address);
    const auto remote_address = address_of(remote.address);
    if (!local_address || !remote_address) return std::nullopt;
    for (const char* path : TABLES) {
        for (const TableRow& row : held_rows(read_table(path))) {
            if (row.local.address == *local_address && row.local.port == local.port &&
                row.remote.address == *remote_address && row.remote.port == remote.port) {
                return row.inode;
            }
        }
    }
    return std::nullopt;
}

std::vector<unsigned> loopback_listeners_in_table(std::string_view table, std::uint16_t port) {
    std::vector<unsigned> uids;
    for (const TableRow& row : held_rows(table)) {
        if (row.state == LISTEN_STATE && row.local.port == port &&
            std::find(LOOPBACK_LISTENING.begin(), LOOPBACK_LISTENING.end(), row.local.address) !=
                LOOPBACK_LISTENING.end()) {
            uids.push_back(row.uid);
        }
    }
    return uids;
}

std::optional<SocketOwner> connection_owner(const TcpEndpoint& local, const TcpEndpoint& remote) {
    const auto local_address = address_of(local.address);
    const auto remote_address = address_of(remote.address);
    if (!local_address || !remote_address) return std::nullopt;
    unsigned uid = 0;
    switch (diag_owner(*local_address, local.port, *remote_address, remote.port, uid)) {
        case DiagAnswer::found: return owner_of_uid(uid);
        // The kernel has answered, so the costlier pass over the tables is not made.
        case DiagAnswer::none: return std::nullopt;
        case DiagAnswer::unavailable: break;
    }
    for (const char* path : TABLES) {
        if (const auto owner = socket_owner_in_table(read_table(path), local, remote)) {
            return owner_of_uid(*owner);
        }
    }
    return std::nullopt;
}

std::vector<ListeningProcess> loopback_listeners(std::uint16_t port) {
    std::vector<ListeningProcess> listeners;
    for (const char* path : TABLES) {
        for (const TableRow& row : held_rows(read_table(path))) {
            if (row.state != LISTEN_STATE || row.local.port != port ||
                std::find(LOOPBACK_LISTENING.begin(), LOOPBACK_LISTENING.end(), row.local.address) ==
                    LOOPBACK_LISTENING.end()) {
                continue;
            }
            // The owner comes from the row's uid and so is known even when no process can be
            // found; pid and image then stay empty.
            ListeningProcess listener{owner_of_uid(row.uid), process_of_socket(row.inode), ""};
            if (listener.pid) listener.image = image_of(*listener.pid);
            listeners.push_back(std::move(listener));
        }
    }
    return listeners;
}

}  // namespace vorn
