#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <sstream>
#include <iterator>
#include <cstdio>
#include <thread>

#include "service.h"
#include "service_fixture.h"

namespace vorn::test {
namespace {

constexpr std::size_t MAX_BYTES = 64 * 1024;
const std::string BAD_REQUEST = "{\"ok\": false, \"error\": \"BAD_REQUEST\"}\n";
const std::string UNKNOWN = "{\"ok\": false, \"error\": \"UNKNOWN\"}\n";
const std::string FIRST_STATUS = "{\"ok\": true, \"mode\": \"BLOCKED\", \"reason\": \"FAIL_CLOSED\", \"last\": \"NONE\"}\n";

class Protocol : public ServiceTest {
protected:
    void SetUp() override { start(); }
};

TEST_F(Protocol, FirstStartFailsClosedWithExactFiles) {
    EXPECT_EQ(slurp(data() / "state.json"),
              "{\r\n  \"mode\": \"BLOCKED\",\r\n  \"reason\": \"FAIL_CLOSED\"\r\n}");
    struct stat key {};
    ASSERT_EQ(::stat((data() / "key.bin").c_str(), &key), 0);
    EXPECT_EQ(key.st_size, 32);
    EXPECT_EQ(key.st_mode & 0777, 0600);
    EXPECT_EQ(exchange("{\"op\": \"status\"}\n"), FIRST_STATUS);
    EXPECT_EQ(audit_events(), (std::vector<std::string>{"SERVICE_START", "AI_FIREWALL_BLOCK_SET"}))
        << "the start is audited first, then re-creating the program rules";
}

struct WireCase {
    const char* name;
    std::string request;
    std::string reply;
    bool end_stream = false;
    friend void PrintTo(const WireCase& row, std::ostream* out) { *out << row.name; }
};

class ProtocolWire : public Protocol, public testing::WithParamInterface<WireCase> {};

TEST_P(ProtocolWire, RepliesExactly) {
    EXPECT_EQ(exchange(GetParam().request, 20s, GetParam().end_stream), GetParam().reply);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProtocolWire,
    testing::Values(
        WireCase{"nothing_sent", "", BAD_REQUEST, true}, WireCase{"empty_line", "\n", BAD_REQUEST},
        WireCase{"byte_order_mark", "\xEF\xBB\xBF{\"op\": \"status\"}\n", BAD_REQUEST},
        WireCase{"not_utf8", "{\"op\": \"st\xFF\"}\n", BAD_REQUEST},
        WireCase{"array", "[]\n", BAD_REQUEST}, WireCase{"number", "5\n", BAD_REQUEST},
        WireCase{"text", "\"status\"\n", BAD_REQUEST}, WireCase{"not_json", "status\n", BAD_REQUEST},
        WireCase{"nested_32_kb_deep",
                 "{\"op\": \"authorize\", \"action\": " + std::string(16 * 1024, '[') +
                     std::string(16 * 1024, ']') + "}\n",
                 BAD_REQUEST},
        WireCase{"op_case_sensitive", "{\"op\": \"STATUS\"}\n", UNKNOWN},
        WireCase{"no_op", "{\"source\": \"AI\"}\n", UNKNOWN},
        WireCase{"op_not_text", "{\"op\": 1}\n", UNKNOWN},
        WireCase{"crlf_and_blanks", "  {\"op\":\"status\"} \r\n", FIRST_STATUS},
        WireCase{"no_line_feed", "{\"op\": \"status\"}", FIRST_STATUS, true},
        WireCase{"second_line_ignored", "{\"op\": \"status\"}\n{\"op\": \"block\"}\n", FIRST_STATUS},
        WireCase{"only_authorize",
                 "{\"op\": \"authorize\"}\n", "{\"ok\": true, \"allowed\": false, \"reason\": \"AI_BLOCKED\"}\n"},
        WireCase{"null_source_is_not_ai",
                 "{\"op\": \"authorize\", \"source\": null, \"action\": \"stop\"}\n",
                 "{\"ok\": true, \"allowed\": true, \"reason\": \"ALLOW\"}\n"},
        WireCase{"recovery_result_with_status",
                 "{\"op\": \"reset\"}\n",
                 "{\"ok\": false, \"mode\": \"BLOCKED\", \"reason\": \"FAIL_CLOSED\", \"last\": \"NONE\"}\n"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(Protocol, OverlongRequestIsRefusedAndServingGoesOn) {
    std::string huge(MAX_BYTES + 1, ' ');
    EXPECT_EQ(exchange(huge), BAD_REQUEST);
    std::string at_limit(MAX_BYTES - 17, ' ');
    EXPECT_EQ(exchange(at_limit + "{\"op\": \"status\"}\n"), FIRST_STATUS) << "a line of exactly the limit is served";
}

TEST_F(Protocol, SilentClientIsAnsweredAfterTheReadLimitWithoutDelayingOthers) {
    std::atomic<bool> silent_answered{false};
    std::string silent_reply;
    std::thread silent([&] {
        silent_reply = exchange("{\"op\": ", 30s);
        silent_answered = true;
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(exchange("{\"op\": \"status\"}\n"), FIRST_STATUS);
    EXPECT_FALSE(silent_answered) << "the status was served while the silent client still waited";
    silent.join();
    EXPECT_EQ(silent_reply, BAD_REQUEST);
}

TEST_F(Protocol, ManyIdleConnectionsDoNotDelayAStatusPoll) {
    std::vector<int> idle;
    for (int i = 0; i < 300; ++i) {
        const int fd = connect_to_service();
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
    }
    EXPECT_EQ(exchange("{\"op\": \"status\"}\n"), FIRST_STATUS);
    for (int fd : idle) {
        pollfd waiting{fd, POLLIN, 0};
        EXPECT_EQ(::poll(&waiting, 1, 0), 0) << "an idle connection was answered before the poll";
        ::close(fd);
    }
}

TEST_F(Protocol, PeerThatLeavesBeforeTheReplyDoesNotDisturbTheServer) {
    for (int i = 0; i < 20; ++i) {
        const int fd = connect_to_service();
        ASSERT_GE(fd, 0);
        const std::string line = "{\"op\": \"authorize\", \"source\": \"HUMAN\", \"action\": \"STOP\"}\n";
        ASSERT_GT(::send(fd, line.data(), line.size(), MSG_NOSIGNAL), 0);
        linger hard_close{1, 0};  // reset instead of a clean close
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard_close, sizeof hard_close);
        ::close(fd);
    }
    // A peer gone before its account was told is no privileged caller: past the burst, its
    // records are counted in a summary when the interval ends.
    const auto on_record = [&] {
        std::uint64_t count = audit_records("ALLOW").size();
        for (const auto& summary : audit_records("RECORDS_COALESCED")) {
            EXPECT_EQ(summary["detail"]["account"], "unidentified");
            count += summary["detail"]["coalesced"].get<std::uint64_t>();
        }
        return count;
    };
    EXPECT_TRUE(wait_for([&] { return on_record() == 20; }, 20s)) << on_record();
    EXPECT_EQ(exchange("{\"op\": \"status\"}\n").substr(0, 13), "{\"ok\": true, ");
}

// Sockets in TIME_WAIT (state 06 of /proc/net/tcp, which shows this test's network namespace)
// whose local port is or is not the service's.
std::size_t time_wait_rows(bool local_port_is_service) {
    std::istringstream table(slurp("/proc/net/tcp"));
    std::string line;
    std::getline(table, line);  // the heading
    std::size_t rows = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        const bool service_port = local.substr(local.find(':') + 1) == "223D";  // 8765
        rows += state == "06" && service_port == local_port_is_service;
    }
    return rows;
}

// The line a client reads, up to its line end; the connection stays open.
std::string reply_line(int fd) {
    std::string reply;
    char byte = 0;
    while (::recv(fd, &byte, 1, 0) == 1 && (reply += byte, byte != '\n')) {
    }
    return reply;
}

// The end that closes first keeps the address pair in TIME_WAIT, and on Windows an exclusive
// listener cannot bind again while its port has such a connection: the client closes first, and
// one that keeps its end open past the limit is reset, which leaves no TIME_WAIT either.
TEST_F(Protocol, TimeWaitStaysOnTheClientsSide) {
    const std::string line = "{\"op\": \"status\"}\n";
    constexpr std::size_t CLOSING = 20;
    for (std::size_t i = 0; i < CLOSING; ++i) {
        const int fd = connect_to_service();
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
        EXPECT_EQ(reply_line(fd), FIRST_STATUS);
        ::close(fd);
    }
    const int staying = connect_to_service();
    ASSERT_GE(staying, 0);
    ASSERT_EQ(::send(staying, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
    EXPECT_EQ(reply_line(staying), FIRST_STATUS);
    pollfd waiting{staying, POLLIN, 0};
    ASSERT_EQ(::poll(&waiting, 1, static_cast<int>(std::chrono::milliseconds(CLIENT_CLOSE_LIMIT + 5s).count())), 1);
    char byte = 0;
    EXPECT_EQ(::recv(staying, &byte, 1, 0), -1) << "a client that stays is reset, not sent the end of the stream";
    EXPECT_EQ(errno, ECONNRESET);
    ::close(staying);

    EXPECT_TRUE(wait_for([] { return time_wait_rows(false) >= CLOSING; })) << time_wait_rows(false);
    EXPECT_EQ(time_wait_rows(true), 0u);
}

// Requests that wait for nothing are answered by the I/O threads themselves: with a block
// holding the transition lock while its stop of a model server hangs, and every request thread
// this account may have waiting behind it with another block, a status, audited authorizations
// and lines that are no request are all answered before the first block ends.
class Answered : public ServiceTest {};

TEST_F(Answered, RequestsThatWaitForNothingWhileEveryRequestThreadWaits) {
    machine_.add_process("ollama.exe", "C:\\Ollama\\ollama.exe");
    machine_.update([](sim::Machine& m) { m.faults.hang = {"Stop-Process"}; });
    write_state("{\"mode\": \"ENABLED\", \"reason\": \"HUMAN_RESET\"}");
    auto environment = this->environment();
    // How long each block holds the lock: its stop hangs until the sweep's budget is spent.
    environment["VORN_SWEEP_BUDGET_SECONDS"] = "2";
    service_ = std::make_unique<ServiceProcess>(programdata_.path(), environment);
    ASSERT_TRUE(service_->wait_listening());
    // Threads that a request thread starts carry its name too: at least this many.
    const auto request_threads = [&] {
        std::size_t count = 0;
        for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(service_->pid()) + "/task")) {
            count += slurp(task.path() / "comm") == "VORN-Request\n";
        }
        return count;
    };
    std::atomic<bool> first_done{false};
    std::thread first([&] {
        exchange("{\"op\": \"block\"}\n");
        first_done = true;
    });
    ASSERT_TRUE(wait_for([&] { return request(Json{{"op", "status"}})["mode"] == "BLOCKED"; }));
    std::vector<std::thread> waiting;
    for (std::size_t i = 0; i < MAX_REQUESTS_PER_ACCOUNT + 8; ++i) {
        waiting.emplace_back([] { exchange("{\"op\": \"block\"}\n"); });
    }
    EXPECT_TRUE(wait_for([&] { return request_threads() >= MAX_REQUESTS_PER_ACCOUNT; }))
        << "the blocks did not take up the request threads";

    EXPECT_EQ(exchange("{\"op\": \"status\"}\n"),
              "{\"ok\": true, \"mode\": \"BLOCKED\", \"reason\": \"HUMAN_EMERGENCY\", \"last\": \"NONE\"}\n");
    EXPECT_EQ(exchange("{\"op\": \"authorize\", \"source\": \"HUMAN\", \"action\": \"STOP\"}\n"),
              "{\"ok\": true, \"allowed\": true, \"reason\": \"ALLOW\"}\n");
    EXPECT_EQ(exchange("{\"op\": \"authorize\", \"source\": \"AI\", \"action\": \"STOP\"}\n"),
              "{\"ok\": true, \"allowed\": false, \"reason\": \"AI_BLOCKED\"}\n");
    EXPECT_EQ(exchange("not json\n"), BAD_REQUEST);
    EXPECT_EQ(exchange("{\"op\": \"shutdown\"}\n"), UNKNOWN);
    EXPECT_FALSE(first_done) << "answered only after the block";
    EXPECT_EQ(audit_records("ALLOW").size(), 1u) << "the authorization was answered once its record was written";
    EXPECT_EQ(audit_records("DENY").size(), 1u);
    first.join();
    for (auto& each : waiting) each.join();
}

// The self-test runs PowerShell scripts one after another: a status is answered while it runs.
TEST_F(Answered, StatusWhileASelfTestRuns) {
    machine_.update([](sim::Machine& m) {
        m.faults.delay_ms = 150;  // for every script: no resident host comes up
        m.faults.host.refuse_hello = true;
    });
    start();
    std::atomic<bool> selftest_done{false};
    std::thread selftest([&] {
        exchange("{\"op\": \"selftest\"}\n", 60s);
        selftest_done = true;
    });
    const auto selftest_scripts = [&] {
        const auto runs = machine_.invocations();
        return std::count_if(runs.begin(), runs.end(), [](const auto& run) {
            return run.script && run.script->find("SELFTEST") != std::string::npos;
        });
    };
    EXPECT_TRUE(wait_for([&] { return selftest_scripts() > 0; }, 30s)) << "the self-test began";
    EXPECT_EQ(exchange("{\"op\": \"status\"}\n").substr(0, 13), "{\"ok\": true, ");
    EXPECT_FALSE(selftest_done) << "the status waited for the self-test";
    selftest.join();
}

// Many connections held open by one program, each idle or with half a request line: a console
// poll a second and an operator's recovery are still answered within the console's limits.
struct FloodCase {
    const char* name;
    int connections;
    std::string sent;  // what each held connection sends
    friend void PrintTo(const FloodCase& row, std::ostream* out) { *out << row.name; }
};

class ConnectionFlood : public ServiceTest, public testing::WithParamInterface<FloodCase> {
  protected:
    void SetUp() override {
        // The held connections need descriptors in this process and in the service, which
        // inherits the limit.
        rlimit files{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
        files.rlim_cur = files.rlim_max = std::max<rlim_t>(files.rlim_max, 8192);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
        write_state("{\"mode\": \"BLOCKED\", \"reason\": \"HUMAN_EMERGENCY\"}");
        start();
    }
};

TEST_P(ConnectionFlood, ConsolePollsAndRecoveryAreAnsweredWithinTheLimits) {
    std::vector<int> held;
    for (int i = 0; i < GetParam().connections; ++i) {
        const int fd = connect_to_service();
        ASSERT_GE(fd, 0) << "connection " << i;
        if (!GetParam().sent.empty()) {
            ASSERT_GT(::send(fd, GetParam().sent.data(), GetParam().sent.size(), MSG_NOSIGNAL), 0);
        }
        held.push_back(fd);
    }
    constexpr int POLLS = 5;
    int answered = 0;
    double slowest = 0;
    for (int poll = 0; poll < POLLS; ++poll) {
        const auto started = std::chrono::steady_clock::now();
        const std::string reply = exchange("{\"op\": \"status\"}\n", 2s);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
        slowest = std::max(slowest, took.count());
        if (reply.rfind("{\"ok\": true, \"mode\": \"BLOCKED\"", 0) == 0 && took < 2s) ++answered;
        std::this_thread::sleep_until(started + 1s);
    }
    const auto started = std::chrono::steady_clock::now();
    const std::string recovery = exchange("{\"op\": \"recovery\"}\n", 15s);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    std::printf("%d %s connections: %d of %d polls answered within 2 s (slowest %.2f s), "
                "recovery answered in %.2f s\n",
                GetParam().connections, GetParam().name, answered, POLLS, slowest, took.count());
    EXPECT_EQ(answered, POLLS);
    EXPECT_EQ(recovery.rfind("{\"ok\": true, \"mode\": \"RECOVERY\"", 0), 0u) << recovery;
    EXPECT_LT(took, 2s);
    for (const int fd : held) ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Cases, ConnectionFlood,
                         testing::Values(FloodCase{"idle", 2000, ""},
                                         FloodCase{"half_line", 1100, "{\"op\": \"sta"}),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace vorn::test
