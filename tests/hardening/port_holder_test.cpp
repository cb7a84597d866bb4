// A program that holds 127.0.0.1:8765 while the service starts (an upgrade, a crash, a restart
// give any local program that window) keeps nothing from being enforced: the service binds
// before any PowerShell run, answers status while its start sequence runs, names the holder
// once, ends one of a standard user, and waits out a privileged one.
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "service_fixture.h"

namespace vorn::test {
namespace {

constexpr uid_t NOBODY = 65534;
const char* const BLOCKED_STATE = "{\"mode\": \"BLOCKED\", \"reason\": \"HUMAN_EMERGENCY\"}";

// A listening socket on 127.0.0.1:8765, or -1.
int listen_on_service_port() {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(8765);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 8) != 0) {
        ::close(listener);
        return -1;
    }
    return listener;
}

// A forked program of uid NOBODY that holds the port and does nothing else.
class StandardUserHolder {
public:
    StandardUserHolder() {
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0) ::_exit(126);
            if (listen_on_service_port() < 0) ::_exit(3);
            (void)!::write(ready[1], "x", 1);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char byte = 0;
        listening_ = ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
    }
    ~StandardUserHolder() {
        if (pid_ > 0 && !ended_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool listening() const { return listening_; }
    pid_t pid() const { return pid_; }
    // True once the holder has been ended (by a signal) within `limit`.
    bool ended_within(std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) return ended_ = WIFSIGNALED(status);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

private:
    pid_t pid_ = -1;
    bool listening_ = false;
    bool ended_ = false;
};

class PortHolder : public ServiceTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(isolate_process()) << "needs the private network of the test process";
        write_state(BLOCKED_STATE);
        machine_.add_process("claude.exe", "C:\\Claude\\claude.exe");
    }
};

TEST_F(PortHolder, AStandardUsersHolderIsNamedAndEnded) {
    StandardUserHolder holder;
    ASSERT_TRUE(holder.listening());
    service_ = std::make_unique<ServiceProcess>(programdata_.path(), environment());
    ASSERT_TRUE(holder.ended_within(std::chrono::seconds(20))) << "the holder lives on";
    ASSERT_TRUE(service_->wait_listening());
    EXPECT_EQ(request(Json{{"op", "status"}})["mode"], "BLOCKED");

    const std::vector<Json> held = audit_records("PORT_HELD");
    ASSERT_EQ(held.size(), 1u);
    const Json named = held[0]["detail"]["holders"];
    ASSERT_EQ(named.size(), 1u) << named.dump();
    EXPECT_EQ(named[0]["pid"], holder.pid());
    EXPECT_EQ(named[0]["account"], "uid 65534");
    EXPECT_EQ(named[0]["program"], std::filesystem::read_symlink("/proc/self/exe").string());
    const std::vector<Json> ended = audit_records("PORT_HOLDER_ENDED");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0]["detail"], named[0]);
}

// The holder is root's here, as a privileged relay or another administrator's tool may be: the
// service does not end it, enforces without the port, and takes the port once it is free.
TEST_F(PortHolder, APrivilegedHolderIsWaitedOutWhileEnforcementGoesOn) {
    const int held_here = listen_on_service_port();
    ASSERT_GE(held_here, 0);
    service_ = std::make_unique<ServiceProcess>(programdata_.path(), environment());
    ASSERT_TRUE(wait_for([&] { return !program_rules().empty(); }, std::chrono::seconds(20)))
        << "the start sequence waited for the port";
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    ASSERT_EQ(audit_records("PORT_HELD").size(), 1u) << "named once, not at every try";
    EXPECT_EQ(audit_records("PORT_HELD")[0]["detail"]["holders"][0]["account"], "uid 0");
    EXPECT_TRUE(audit_records("PORT_HOLDER_ENDED").empty());
    EXPECT_FALSE(service_->exit_status().has_value());

    ::close(held_here);
    const auto freed = std::chrono::steady_clock::now();
    ASSERT_TRUE(service_->wait_listening(std::chrono::seconds(5)));
    EXPECT_LT(std::chrono::steady_clock::now() - freed, std::chrono::milliseconds(2500));
    EXPECT_EQ(request(Json{{"op", "status"}})["mode"], "BLOCKED");
}

// Every PowerShell start costs 1.5 s: the port is taken before the first one, and status is
// answered while the start sequence re-creates the program rules.
TEST_F(PortHolder, StatusIsAnsweredWhileTheStartSequenceRuns) {
    machine_.update([](sim::Machine& machine) { machine.faults.delay_ms = 1500; });
    service_ = std::make_unique<ServiceProcess>(programdata_.path(), environment());
    ASSERT_TRUE(wait_for(port_open, std::chrono::seconds(20)));
    const Json status = request(Json{{"op", "status"}});
    EXPECT_TRUE(program_rules().empty()) << "the port was bound only after the start sequence";
    EXPECT_EQ(to_line(status),
              R"({"ok": true, "mode": "BLOCKED", "reason": "HUMAN_EMERGENCY", "last": "NONE", )"
              R"("starting": true})");
    ASSERT_TRUE(service_->wait_listening(std::chrono::seconds(30)));
    EXPECT_FALSE(program_rules().empty());
    EXPECT_EQ(to_line(request(Json{{"op", "status"}})),
              R"({"ok": true, "mode": "BLOCKED", "reason": "HUMAN_EMERGENCY", "last": "NONE"})");
}

}  // namespace
}  // namespace vorn::test
