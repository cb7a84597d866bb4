#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "peer_identity.h"

namespace vorn {

bool socket_still_connected(std::uintptr_t socket) {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_INFO, &info, &size) != 0) {
        return false;
    }
<<<<<<< HEAD
    if (bytes.size() == 4) return v4_mapped(bytes.data());
    Address address{};
    std::memcpy(address.data(), bytes.data(), address.size());
    return address;
}

struct TableEnd {
    Address address;
    std::uint16_t port;
};

std::optional<TableEnd> table_end(std::string_view field) {
    const std::size_t colon = field.find(':');
    if (colon == std::string_view::npos || field.size() - colon - 1 != 4) return std::nullopt;
    const auto address = table_address(field.substr(0, colon));
    std::uint16_t port = 0;
    if (!address || !parse_number(field.substr(colon + 1), port, 16)) return std::nullopt;
    return TableEnd{*address, port};
}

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

std::string read_table(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

}  // namespace

std::optional<unsigned> socket_owner_in_table(std::string_view table, const TcpEndpoint& local,
                                              const TcpEndpoint& remote) {
    const auto local_address = address_of(local.address);
    const auto remote_address = address_of(remote.address);
    if (!local_address || !remote_address) return std::nullopt;
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
    constexpr std::size_t LOCAL = 1, REMOTE = 2, UID = 7, INODE = 9;
    while (!table.empty()) {
        const std::size_t end = std::min(table.find('\n'), table.size());
        const std::vector<std::string_view> fields = fields_of(table.substr(0, end));
        table.remove_prefix(std::min(end + 1, table.size()));
        if (fields.size() <= INODE || fields[0].empty() || fields[0].back() != ':') continue;
        const auto row_local = table_end(fields[LOCAL]);
        const auto row_remote = table_end(fields[REMOTE]);
        unsigned uid = 0;
        unsigned long inode = 0;
        if (!row_local || !row_remote || !parse_number(fields[UID], uid, 10) ||
            !parse_number(fields[INODE], inode, 10)) {
            continue;
        }
        if (row_local->address == *local_address && row_local->port == local.port &&
            row_remote->address == *remote_address && row_remote->port == remote.port &&
            inode != 0) {
            return uid;
        }
    }
    return std::nullopt;
}

std::optional<Peer> identify_listener(const TcpEndpoint& local) {
    // A listening row's remote end is all zeros. The socket of an accepted connection cannot
    // stand in for it: it has no owner (inode 0) until the server has accepted it.
    const bool v6 = local.address.find(':') != std::string::npos;
    return identify_peer(local, TcpEndpoint{v6 ? "::" : "0.0.0.0", 0});
}

std::optional<Peer> identify_peer(const TcpEndpoint& client, const TcpEndpoint& server) {
    for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        if (const auto uid = socket_owner_in_table(read_table(path), client, server)) {
            const bool privileged = *uid == 0 || *uid == ::geteuid();
            return Peer{privileged, "uid " + std::to_string(*uid)};
        }
    }
    return std::nullopt;
=======
    // While the socket is in either state it keeps its address pair: a new connection with the
    // same pair cannot be made.
    return info.tcpi_state == TCP_ESTABLISHED || info.tcpi_state == TCP_CLOSE_WAIT;
>>>>>>> main
}

}  // namespace vorn
