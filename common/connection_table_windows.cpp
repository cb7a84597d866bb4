// Winsock before the rest of the Windows headers, which otherwise bring in the old winsock.h.
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format off
#include <iphlpapi.h>
#include <windows.h>
#include <sddl.h>
// clang-format on

#include <array>
#include <cstring>
#include <memory>

#include "connection_table.h"

namespace vorn {
namespace {

// Closes the handle when its UniqueHandle goes out of scope, so the early returns below need no
// cleanup. Null is the empty value, which is what OpenProcess returns on failure.
struct HandleCloser {
    void operator()(HANDLE handle) const {
        if (handle) ::CloseHandle(handle);
    }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// One row of either family's table, addresses in IPv6 form (IPv4 as ::ffff:a.b.c.d).
using Address = std::array<unsigned char, 16>;
// Addresses keep network byte order while ports are already in host order, matching what
// address_of and TcpEndpoint supply, so lookups compare fields directly whatever the family.
struct Row {
    Address local;
    std::uint16_t local_port;
    Address remote;
    std::uint16_t remote_port;
    DWORD state;
    DWORD pid;
    std::uint64_t created;  // FILETIME ticks; 0 when the table kept none
};

Address v4_mapped(DWORD network_order) {
    Address mapped{};
    mapped[10] = mapped[11] = 0xFF;
    std::memcpy(mapped.data() + 12, &network_order, 4);
    return mapped;
}

Address v6(const UCHAR* bytes) {
    Address address{};
    std::memcpy(address.data(), bytes, address.size());
    return address;
}

// Tries IPv6 text, then dotted IPv4, and a mapped address equals its plain IPv4 form. Text that is
// neither gives nothing, which the connection lookup reports as no match.
std::optional<Address> address_of(const std::string& text) {
    Address address{};
    if (::inet_pton(AF_INET6, text.c_str(), address.data()) == 1) return address;
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return v4_mapped(v4.s_addr);
    return std::nullopt;
}

// Ports in the table are in network byte order in the low 16 bits.
std::uint16_t port_of(DWORD table_port) { return ::ntohs(static_cast<u_short>(table_port & 0xFFFF)); }

std::uint64_t ticks_of(const LARGE_INTEGER& time) { return static_cast<std::uint64_t>(time.QuadPart); }

// The table grows between the size query and the read when connections open meanwhile, so a
// few attempts are made.
std::vector<unsigned char> raw_table(ULONG family, TCP_TABLE_CLASS kind, std::size_t row_size) {
    // Room for the entry count and one row; a longer table is met by growing the buffer below.
    std::vector<unsigned char> buffer(row_size + sizeof(DWORD));
    for (int attempt = 0; attempt < 4; ++attempt) {
        // The call overwrites `size` with the length it needs, so it is set from the buffer again
        // for each attempt.
        ULONG size = static_cast<ULONG>(buffer.size());
        const DWORD result = ::GetExtendedTcpTable(buffer.data(), &size, FALSE, family, kind, 0);
        // The buffer may be longer than the table in it, so readers go by dwNumEntries and not by
        // the vector's size.
        if (result == NO_ERROR) return buffer;
        if (result != ERROR_INSUFFICIENT_BUFFER) break;
        // Sixteen spare rows leave room for connections that open before the next attempt.
        buffer.resize(size + 16 * row_size);
    }
    // An empty vector means the read failed. A table without rows still holds its entry count, so
    // the two can be told apart.
    return {};
}

// Both families' rows of one kind (connections or listeners).
std::vector<Row> rows_of(bool listeners) {
    std::vector<Row> rows;
    // The owner-module classes are asked for because their rows carry a creation time, which
    // owner_of_socket_process needs to notice a reused pid.
    const auto v4 = raw_table(AF_INET,
                              listeners ? TCP_TABLE_OWNER_MODULE_LISTENER
                                        : TCP_TABLE_OWNER_MODULE_CONNECTIONS,
                              sizeof(MIB_TCPROW_OWNER_MODULE));
    // A family whose table cannot be read adds no rows, and the other family's rows are still
    // returned.
    if (!v4.empty()) {
        const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_MODULE*>(v4.data());
        for (DWORD i = 0; i < table->dwNumEntries; ++i) {
            const MIB_TCPROW_OWNER_MODULE& row = table->table[i];
            rows.push_back(Row{v4_mapped(row.dwLocalAddr), port_of(row.dwLocalPort),
                               v4_mapped(row.dwRemoteAddr), port_of(row.dwRemotePort),
                               row.dwState, row.dwOwningPid, ticks_of(row.liCreateTimestamp)});
        }
    }
    const auto v6_table = raw_table(AF_INET6,
                                    listeners ? TCP_TABLE_OWNER_MODULE_LISTENER
                                              : TCP_TABLE_OWNER_MODULE_CONNECTIONS,
                                    sizeof(MIB_TCP6ROW_OWNER_MODULE));
    if (!v6_table.empty()) {
        const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_MODULE*>(v6_table.data());
        for (DWORD i = 0; i < table->dwNumEntries; ++i) {
            const MIB_TCP6ROW_OWNER_MODULE& row = table->table[i];
            rows.push_back(Row{v6(row.ucLocalAddr), port_of(row.dwLocalPort),
                               v6(row.ucRemoteAddr), port_of(row.dwRemotePort), row.dwState,
                               row.dwOwningPid, ticks_of(row.liCreateTimestamp)});
        }
    }
    return rows;
}

// The first call passes no buffer and serves only to learn the size. The result also holds the
// SIDs that its structure points to, so pointers taken from it are valid only while the buffer
// lives.
std::vector<unsigned char> token_information(HANDLE token, TOKEN_INFORMATION_CLASS kind) {
    DWORD needed = 0;
    ::GetTokenInformation(token, kind, nullptr, 0, &needed);
    std::vector<unsigned char> buffer(needed);
    if (needed == 0 || !::GetTokenInformation(token, kind, buffer.data(), needed, &needed))
        return {};
    return buffer;
}

// The system allocates the text, so it is copied into a string before LocalFree releases it. A
// failed conversion still gives words for the account text.
std::string sid_text(PSID sid) {
    LPSTR text = nullptr;
    if (!::ConvertSidToStringSidA(sid, &text)) return "unknown SID";
    std::string result = text;
    ::LocalFree(text);
    return result;
}

// Administrators counts only when it is enabled in an elevated token: the filtered token of an
// administrator's unelevated program holds the group as deny-only. Read from the token's groups
// with TOKEN_QUERY alone, which the token's default access list grants administrators for a
// LocalSystem process; duplicating the token for CheckTokenMembership would need more.
bool elevated_administrator(HANDLE token) {
    // An unelevated token is turned away before its groups are read, and so is one whose elevation
    // cannot be told.
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    if (!::GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) ||
        !elevation.TokenIsElevated) {
        return false;
    }
    const std::vector<unsigned char> buffer = token_information(token, TokenGroups);
    if (buffer.empty()) return false;
    const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(buffer.data());
    for (DWORD i = 0; i < groups->GroupCount; ++i) {
        const SID_AND_ATTRIBUTES& group = groups->Groups[i];
        if (::IsWellKnownSid(group.Sid, WinBuiltinAdministratorsSid)) {
            // Being listed is not enough, since a group can be present without granting anything.
            // The first Administrators entry settles the answer.
            return (group.Attributes & SE_GROUP_ENABLED) &&
                   !(group.Attributes & SE_GROUP_USE_FOR_DENY_ONLY);
        }
    }
    return false;
}

// Wine's table keeps no socket creation times (wine is known by the function its ntdll adds).
bool table_keeps_no_times() {
    // GetModuleHandleW takes no reference on the module, so there is nothing to release.
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Returns 0 on failure, which the caller refuses. The high half is widened before the shift
// because shifting a 32-bit value by 32 is undefined; high 1 and low 5 give 4294967301.
std::uint64_t creation_ticks(HANDLE process) {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
    return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

std::string image_of(DWORD pid) {
    // The limited right is enough to read the path and is granted for more processes than full
    // query access.
    const UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) return "";
    std::wstring path(32768, L'\0');
    DWORD size = static_cast<DWORD>(path.size());
    if (!::QueryFullProcessImageNameW(process.get(), 0, path.data(), &size)) return "";
    // On success `size` has become the path's length without its terminator, so this trims the
    // unused rest.
    path.resize(size);
    // The first conversion only measures the UTF-8 bytes and the second writes them. Passing the
    // length explicitly keeps a terminator out of the count.
    const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, path.data(), static_cast<int>(path.size()),
                                            nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(bytes), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), text.data(), bytes,
                          nullptr, nullptr);
    return text;
}

}  // namespace

std::optional<SocketOwner> owner_of_socket_process(std::uint32_t pid,
                                                   std::uint64_t socket_created) {
    // pid 0 is what a time-wait row names: no process holds it.
    if (pid == 0) return std::nullopt;
    // While this handle is open the pid cannot pass to another process, so the start time and the
    // token read below belong to the same one.
    const UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) return std::nullopt;
    if (socket_created != 0) {
        const std::uint64_t process_created = creation_ticks(process.get());
        // For a socket made at tick 500, a process started at 300 or at exactly 500 passes and one
        // started at 700 is refused. A start time that cannot be read is refused too.
        if (process_created == 0 || process_created > socket_created) return std::nullopt;
    } else if (!table_keeps_no_times()) {
        // Windows keeps a creation time for every socket: a row without one cannot be checked
        // against pid reuse.
        return std::nullopt;
    }
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(process.get(), TOKEN_QUERY, &raw))
        return std::nullopt;
    const UniqueHandle token(raw);
    const std::vector<unsigned char> user = token_information(token.get(), TokenUser);
    if (user.empty()) return std::nullopt;
    // `sid` points into `user`, so that buffer has to stay alive until sid_text has run.
    const PSID sid = reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;
    // LocalSystem is tested first, which spares the reading of the token's groups.
    const bool privileged =
        ::IsWellKnownSid(sid, WinLocalSystemSid) || elevated_administrator(token.get());
    return SocketOwner{privileged, "pid " + std::to_string(pid) + " " + sid_text(sid), std::nullopt};
}

// The ends are directional: swapping them names the process at the other side of a loopback
// connection. Rows with pid 0 are passed over without ending the search, so a later row that names
// a process can still match.
std::optional<SocketProcess> connection_process(const TcpEndpoint& local, const TcpEndpoint& remote) {
    const auto local_address = address_of(local.address);
    const auto remote_address = address_of(remote.address);
    if (!local_address || !remote_address) return std::nullopt;
    for (const Row& row : rows_of(false)) {
        if (row.local == *local_address && row.local_port == local.port &&
            row.remote == *remote_address && row.remote_port == remote.port && row.pid != 0) {
            return SocketProcess{row.pid, row.created};
        }
    }
    return std::nullopt;
}

std::optional<SocketOwner> connection_owner(const TcpEndpoint& local, const TcpEndpoint& remote) {
    const auto process = connection_process(local, remote);
    if (!process) return std::nullopt;
    // The process may exit after the table was read and its pid go to another. Handing on the
    // socket's creation time lets this second step notice that.
    return owner_of_socket_process(process->pid, process->created);
}

std::vector<ListeningProcess> loopback_listeners(std::uint16_t port) {
    // These literals parse, so the results are dereferenced without a check.
    const Address loopback = *address_of("127.0.0.1");
    const Address any_v4 = *address_of("0.0.0.0");
    const Address any_v6{};
    std::vector<ListeningProcess> listeners;
    for (const Row& row : rows_of(true)) {
        if (row.local_port != port ||
            (row.local != loopback && row.local != any_v4 && row.local != any_v6)) {
            continue;
        }
        // A listener whose owner cannot be established is still listed, unprivileged and with its
        // pid in the account text, so the caller learns that the port is in use.
        ListeningProcess listener{
            owner_of_socket_process(row.pid, row.created)
                .value_or(SocketOwner{false, "pid " + std::to_string(row.pid) + " unknown", std::nullopt}),
            std::nullopt, ""};
        // pid 0 names no process, so pid and image stay empty for such a row.
        if (row.pid != 0) {
            listener.pid = row.pid;
            listener.image = image_of(row.pid);
        }
        listeners.push_back(std::move(listener));
    }
    return listeners;
}

}  // namespace vorn
