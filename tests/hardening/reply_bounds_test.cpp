// Replies a peer never reads: the service's memory stays bounded, the console's polls and the
// operator's recovery are answered in time, and a reply not taken in time is given up.

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "other_account.h"
#include "proc_status.h"
#include "service_fixture.h"

namespace vorn::test {
namespace {

const char* const ENABLED_STATE = "{\"mode\": \"ENABLED\", \"reason\": \"HUMAN_RESET\"}";
// The service's limit for taking a reply (5 s) and time to see that it gave up.
constexpr auto REPLY_LIMIT_AND_SLACK = std::chrono::seconds(7);

// A connection to the service with a small receive buffer, or -1.
int small_buffer_connection() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int size = 2048;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(8765);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// uid 65534 holding `count` connections that each send `line` and never read; killed when
// destroyed.
class NeverReaders {
public:
    NeverReaders(int count, const std::string& line) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0) ::_exit(126);
            for (int i = 0; i < count; ++i) {
                const int fd = small_buffer_connection();
                if (fd >= 0) (void)!::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
            }
            (void)!::write(ready[1], "x", 1);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char byte = 0;
        ready_ = ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
    }
    ~NeverReaders() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    bool ready() const { return ready_; }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

class ReplyBounds : public ServiceTest {
protected:
    void SetUp() override {
        rlimit files{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
        files.rlim_cur = files.rlim_max = std::max<rlim_t>(files.rlim_max, 8192);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
        // Small socket buffers in this network namespace, so that a report does not fit the
        // kernel's and what a peer does not read stays with the service.
        ASSERT_TRUE(isolate_process());
        std::ofstream("/proc/sys/net/ipv4/tcp_wmem") << "4096 16384 65536";
    }

    // 100 AI-named processes under 2000-character paths of the isolated software's choosing,
    // blocked: each path then holds a rule.
    void block_long_paths() {
        machine_.update([](sim::Machine& m) {
            for (int i = 0; i < 100; ++i) {
                m.processes.push_back(sim::Process{7000 + i, "claude.exe",
                                                   "C:\\" + std::string(2000, 'a') + std::to_string(i) + "\\claude.exe"});
            }
        });
        write_state(ENABLED_STATE);
        auto environment = this->environment();
        environment["MALLOC_ARENA_MAX"] = "1";
        service_ = std::make_unique<ServiceProcess>(programdata_.path(), environment);
        ASSERT_TRUE(service_->wait_listening());
        ASSERT_EQ(request(Json{{"op", "block"}})["ok"], true);
    }
};

TEST_F(ReplyBounds, ReportsNeverReadByAStandardUserLeaveMemoryPollsAndRecovery) {
    block_long_paths();
    const NeverReaders flood(1100, "{\"op\": \"report\"}\n");
    ASSERT_TRUE(flood.ready());

    constexpr int POLLS = 5;
    int answered = 0;
    for (int poll = 0; poll < POLLS; ++poll) {
        const auto started = std::chrono::steady_clock::now();
        const std::string status = exchange("{\"op\": \"status\"}\n", 2s);
        const std::string report = exchange("{\"op\": \"report\"}\n", 2s);
        // A sanitized service under a parallel suite is slower everywhere: answered is enough.
        if (status.starts_with("{\"ok\": true, \"mode\": \"BLOCKED\"") && report.starts_with("{\"ok\": true") &&
            (VORN_SERVICE_SANITIZED || std::chrono::steady_clock::now() - started < 2s)) {
            ++answered;
        }
        std::this_thread::sleep_until(started + 1s);
    }
    const long kib = resident_kib(service_->pid());
    const auto sent = std::chrono::steady_clock::now();
    const std::string recovery = exchange("{\"op\": \"recovery\"}\n", 15s);
    const auto took = std::chrono::steady_clock::now() - sent;
    std::printf("1100 never-reading report clients: %d of %d polls, service %ld KiB, recovery %lld ms\n", answered,
                POLLS, kib, static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_EQ(answered, POLLS);
    if (!VORN_SERVICE_SANITIZED) {
        EXPECT_LE(kib, 64 * 1024);
    }
    EXPECT_TRUE(recovery.starts_with("{\"ok\": true, \"mode\": \"RECOVERY\"")) << recovery;
    EXPECT_LT(took, VORN_SERVICE_SANITIZED ? 5s : 2s);
}

TEST_F(ReplyBounds, AReplyThatIsNotTakenWithinTheLimitIsGivenUp) {
    block_long_paths();
    const std::string whole = exchange("{\"op\": \"report\", \"full\": true}\n");
    ASSERT_GT(whole.size(), 150000u);

    const int fd = small_buffer_connection();
    ASSERT_GE(fd, 0);
    const std::string line = "{\"op\": \"report\", \"full\": true}\n";
    ASSERT_EQ(::send(fd, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
    std::this_thread::sleep_for(REPLY_LIMIT_AND_SLACK);
    std::size_t received = 0;
    char buffer[65536];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) received += static_cast<std::size_t>(n);
    ::close(fd);
    EXPECT_LT(received, whole.size()) << "the service stopped writing and closed";
}

// A thousand block requests queued by uid 65534 hold every request thread they may: root's
// recovery takes its turn at once and waits for the block under way and the one they share,
// not for theirs in arrival order (before, it waited for about fifteen rounds of them).
TEST_F(ReplyBounds, AnAccountsQueuedRequestsDoNotDelayAnothersRecovery) {
    // Each block lasts the sweep budget of 1 s: its stop of a model server hangs.
    machine_.add_process("ollama.exe", "C:\\ollama\\ollama.exe");
    machine_.update([](sim::Machine& m) { m.faults.hang = {"Stop-Process"}; });
    write_state("{\"mode\": \"BLOCKED\", \"reason\": \"HUMAN_EMERGENCY\"}");
    auto environment = this->environment();
    environment["VORN_SWEEP_BUDGET_SECONDS"] = "1";
    service_ = std::make_unique<ServiceProcess>(programdata_.path(), environment);
    ASSERT_TRUE(service_->wait_listening());
    const NeverReaders flood(1000, "{\"op\": \"block\"}\n");
    ASSERT_TRUE(flood.ready());
    std::this_thread::sleep_for(500ms);
    const auto sent = std::chrono::steady_clock::now();
    const std::string recovery = exchange("{\"op\": \"recovery\"}\n", 30s);
    const auto took = std::chrono::steady_clock::now() - sent;
    std::printf("recovery behind 1000 queued blocks of another account: %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    // The status in the reply may already be that of the next of the flood's blocks.
    EXPECT_TRUE(recovery.starts_with("{\"ok\": true, ")) << recovery;
    EXPECT_EQ(audit_records("RECOVERY").size(), 1u);
    // The block under way and the one the others share, a second or so each (with the margin
    // of a loaded machine); in arrival order it was thirty seconds and more.
    EXPECT_LT(took, 6s);
}

}  // namespace
}  // namespace vorn::test
