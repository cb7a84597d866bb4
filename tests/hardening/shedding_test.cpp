// Connections past the service's limit of open connections: making room closes only connections
// that have sent nothing yet, never one whose whole request line is already in its socket.

#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "other_account.h"
#include "service.h"
#include "service_fixture.h"

namespace vorn::test {
namespace {

const char* const ENABLED_STATE = "{\"mode\": \"ENABLED\", \"reason\": \"HUMAN_RESET\"}";
const std::string STATUS_LINE = "{\"op\": \"status\"}\n";

// uid 65534 filling every connection the service keeps open: each sent a status line and read
// its reply, and stays open while the service lingers on it (2 s) before closing it. None of
// them is still reading, so none can be closed to make room. Killed when destroyed.
class AnsweredConnectionsHeld {
public:
    explicit AnsweredConnectionsHeld(int count) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0) ::_exit(126);
            int answered = 0;
            for (int i = 0; i < count; ++i) {
                const int fd = connect_to_service();
                if (fd < 0 || ::send(fd, STATUS_LINE.data(), STATUS_LINE.size(), MSG_NOSIGNAL) < 0) continue;
                char reply[256];
                std::size_t got = 0;
                for (ssize_t n; got < sizeof reply && (n = ::read(fd, reply + got, sizeof reply - got)) > 0;) {
                    got += static_cast<std::size_t>(n);
                    if (reply[got - 1] == '\n') break;
                }
                answered += got > 0 && reply[got - 1] == '\n';
            }
            (void)!::write(ready[1], &answered, sizeof answered);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        if (::read(ready[0], &answered_, sizeof answered_) != sizeof answered_) answered_ = 0;
        ::close(ready[0]);
    }
    ~AnsweredConnectionsHeld() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    int answered() const { return answered_; }

private:
    pid_t pid_ = -1;
    int answered_ = 0;
};

// Everything the service sends on `fd` until it closes, or until `deadline`.
std::string read_until_closed(int fd, std::chrono::steady_clock::time_point deadline) {
    std::string reply;
    char buffer[512];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd readable{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) return reply;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return reply;
        reply.append(buffer, static_cast<std::size_t>(n));
    }
}

struct LineCase {
    const char* name;  // of the test
    std::string line;
};
void PrintTo(const LineCase& line_case, std::ostream* out) { *out << line_case.name; }

class Shedding : public ServiceTest, public testing::WithParamInterface<LineCase> {
protected:
    void SetUp() override {
        rlimit files{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
        files.rlim_cur = files.rlim_max = std::max<rlim_t>(files.rlim_max, 8192);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
    }
};

// The attacker holds every open connection; the operator's clients connect and send their
// whole line while the service is stopped, so that all of them wait in the kernel's backlog with
// the line in their sockets. Once it runs again the service takes them in one after another with
// nothing it may close: each new one must not close one before it whose line a read has taken
// or is still taking.
TEST_P(Shedding, ConnectionsWhoseWholeLineHasArrivedAreAnsweredPastTheLimit) {
    ASSERT_TRUE(isolate_process());
    write_state(ENABLED_STATE);
    start();
    const AnsweredConnectionsHeld held(static_cast<int>(MAX_OPEN_CONNECTIONS));
    ASSERT_EQ(held.answered(), static_cast<int>(MAX_OPEN_CONNECTIONS));

    constexpr int CLIENTS = 128;
    const std::string& line = GetParam().line;
    std::vector<int> clients;
    ASSERT_EQ(::kill(service_->pid(), SIGSTOP), 0);
    for (int i = 0; i < CLIENTS; ++i) {
        const int fd = connect_to_service();
        if (fd < 0) break;
        clients.push_back(fd);
        if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) break;
    }
    ASSERT_EQ(::kill(service_->pid(), SIGCONT), 0);
    ASSERT_EQ(clients.size(), static_cast<std::size_t>(CLIENTS)) << "the backlog took every connection and line";

    const auto deadline = std::chrono::steady_clock::now() + 10s;
    int unanswered = 0;
    for (const int fd : clients) {
        unanswered += !read_until_closed(fd, deadline).starts_with("{\"ok\": true, \"mode\": \"ENABLED\"");
        ::close(fd);
    }
    std::printf("past the limit, %s: %d of %d connections that had sent their whole line closed unanswered\n",
                GetParam().name, unanswered, CLIENTS);
    EXPECT_EQ(unanswered, 0);
}

// A line taken by one read, and one that takes many (other members are ignored).
INSTANTIATE_TEST_SUITE_P(Lines, Shedding,
                         testing::Values(LineCase{"OneRead", STATUS_LINE},
                                         LineCase{"ManyReads", "{\"op\": \"status\", \"pad\": \"" +
                                                                    std::string(32000, 'x') + "\"}\n"}),
                         [](const testing::TestParamInfo<LineCase>& tested) { return tested.param.name; });

}  // namespace
}  // namespace vorn::test
