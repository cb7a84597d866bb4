// The owner of a connection is believed only if the process now holding the table's pid can
// have made the socket: one started after the socket was made only reuses the pid. The cases
// use this test program's own process and move the socket's creation time around it.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>

#include "connection_table.h"

namespace vorn {
namespace {

std::uint64_t own_creation() {
    FILETIME created{}, exited{}, kernel{}, user{};
    ::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user);
    return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

constexpr std::int64_t SECOND = 10'000'000;  // FILETIME ticks

bool under_wine() {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

struct PidCase {
    const char* name;
    bool own_process;           // else a pid that no process holds
    std::int64_t socket_offset;  // the socket's creation, in ticks after this process's start
    bool socket_time_known;
    bool believed;
    friend void PrintTo(const PidCase& row, std::ostream* out) { *out << row.name; }
};

class SocketProcess : public testing::TestWithParam<PidCase> {};

TEST_P(SocketProcess, IsBelievedOnlyWhenItPredatesTheSocket) {
    const PidCase& row = GetParam();
    const std::uint32_t pid = row.own_process ? ::GetCurrentProcessId() : 0xFFFFFFF0u;
    const std::uint64_t created =
        row.socket_time_known ? own_creation() + static_cast<std::uint64_t>(row.socket_offset) : 0;
    const auto owner = owner_of_socket_process(pid, created);
    EXPECT_EQ(owner.has_value(), row.believed);
    if (owner) {
        EXPECT_EQ(owner->account.rfind("pid " + std::to_string(pid) + " S-1-", 0), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SocketProcess,
    testing::Values(PidCase{"socket_made_later", true, 5 * SECOND, true, true},
                    PidCase{"socket_made_at_the_start", true, 0, true, true},
                    PidCase{"pid_reused_by_a_younger_process", true, -1, true, false},
                    PidCase{"pid_reused_long_after", true, -3600 * SECOND, true, false},
                    // Only wine's table keeps no times; on Windows such a row is refused.
                    PidCase{"table_kept_no_time", true, 0, false, under_wine()},
                    PidCase{"no_such_process", false, 5 * SECOND, true, false}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(SocketProcess, TimeWaitRowsNamePidZeroAndNobody) {
    EXPECT_FALSE(owner_of_socket_process(0, 0).has_value());
}

}  // namespace
}  // namespace vorn
