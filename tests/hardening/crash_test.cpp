#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <sstream>
#include <thread>

#include "audit.h"
#include "service_fixture.h"
#include "verifier.h"

namespace vorn::test {
namespace {

constexpr int ROUNDS = 40;
constexpr auto TIME_BOUND = 120s;
const std::set<std::string> TARGETS = {"C:\\Claude\\claude.exe", "C:\\ChatGPT\\ChatGPT.exe",
                                       "C:\\Perplexity\\perplexity.exe"};

class Crash : public ServiceTest {
  protected:
    // PowerShell runs that the killed service left behind finish before the next start, as
    // they would before an operator restarts it: their late rule changes are not the restart's.
    static void reap_orphans() {
        while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
        }
    }

    std::optional<std::string> mode_on_disk() const {
        const auto state = parse_json(slurp(data() / "state.json"));
        if (!state || !state->is_object() || !(*state)["mode"].is_string()) return std::nullopt;
        return (*state)["mode"].get<std::string>();
    }

    // The trail may end in a record cut off by the kill; every other line must verify.
    void expect_trail_intact(int round) const {
        const Verdict verdict = run_verifier(quoted(data().string()));
        if (verdict.exit_code == 0) return;
        const std::size_t lines = std::count(verdict.out.begin(), verdict.out.end(), '\n');
        EXPECT_TRUE(lines == 2 && verdict.out.find(": partial last line\n") != std::string::npos)
            << "round " << round << ": " << verdict.out.substr(0, 2000);
    }

    void expect_restart_consistent(int round) {
        ASSERT_TRUE(service_->wait_listening()) << "round " << round;
        EXPECT_EQ(slurp(data() / "state.json"),
                  "{\r\n  \"mode\": \"BLOCKED\",\r\n  \"reason\": \"HUMAN_EMERGENCY\"\r\n}")
            << "round " << round;
        std::multiset<std::string> programs;
        std::set<std::string> names;
        for (const auto& rule : machine_.machine().rules) {
            if (!rule.display_name.starts_with("VORN - AI BLOCK - ")) continue;
            programs.insert(rule.program.value_or(""));
            names.insert(rule.display_name);
        }
        EXPECT_EQ(programs, std::multiset<std::string>(TARGETS.begin(), TARGETS.end()))
            << "round " << round;
        EXPECT_EQ(names, (std::set<std::string>{"VORN - AI BLOCK - 001", "VORN - AI BLOCK - 002",
                                                "VORN - AI BLOCK - 003"}));
        const Json status = request(Json{{"op", "status"}});
        EXPECT_EQ(status["ok"], true);
        EXPECT_EQ(status["mode"], "BLOCKED") << "round " << round;
    }
};

TEST_F(Crash, KilledDuringBlocksComesBackBlockedWithItsRules) {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    for (const auto& target : TARGETS) {
        machine_.add_process(target.substr(target.rfind('\\') + 1), target);
    }
    // Slow PowerShell widens every window of the block sequence.
    machine_.update([](sim::Machine& m) { m.faults.delay_ms = 25; });
    write_state("{\"mode\": \"BLOCKED\", \"reason\": \"HUMAN_EMERGENCY\"}");
    start();

    const auto began = std::chrono::steady_clock::now();
    int rounds = 0;
    for (; rounds < ROUNDS && std::chrono::steady_clock::now() - began < TIME_BOUND; ++rounds) {
        ASSERT_EQ(request(Json{{"op", "recovery"}})["ok"], true);
        std::thread operator_([] { exchange("{\"op\": \"block\"}\n"); });
        // Kill at a different point of the sequence each round, from right after the record is
        // saved to after the reply.
        const bool saved = wait_for([&] { return mode_on_disk() == "BLOCKED"; }, 5s);
        std::this_thread::sleep_for(std::chrono::milliseconds((rounds * 53) % 450));
        service_->kill();
        operator_.join();
        reap_orphans();
        ASSERT_TRUE(saved) << "round " << rounds;
        expect_trail_intact(rounds);

        if (rounds % 4 == 3) {
            // Killed again while the start-up re-creates the program rules.
            service_ = std::make_unique<ServiceProcess>(programdata_.path(), environment());
            std::this_thread::sleep_for(std::chrono::milliseconds(20 + (rounds * 37) % 150));
            service_->kill();
            reap_orphans();
            expect_trail_intact(rounds);
        }

        service_ = std::make_unique<ServiceProcess>(programdata_.path(), environment());
        expect_restart_consistent(rounds);
        if (HasFatalFailure()) return;
    }
    std::printf("crash: %d kills during blocks, %d during start-up\n", rounds, rounds / 4);
    RecordProperty("rounds", rounds);
    EXPECT_GE(rounds, 10);
}

// A PowerShell run that outlives a killed service must not hold the control port: the restart
// binds at once although the run goes on.
TEST_F(Crash, ARunLeftBehindByAKilledServiceDoesNotHoldThePort) {
    machine_.add_process("claude.exe", "C:\\Claude\\claude.exe");
    write_state("{\"mode\": \"ENABLED\", \"reason\": \"HUMAN_RESET\"}");
    start();
    machine_.update([](sim::Machine& m) { m.faults.delay_ms = 60000; });
    std::thread operator_([] { exchange("{\"op\": \"block\"}\n", 5s); });
    ASSERT_TRUE(wait_for([&] { return !children_of(service_->pid()).empty(); }))
        << "the block started no PowerShell run";
    // Past the stand-in's look at its delay; the restart's own runs go at full speed.
    std::this_thread::sleep_for(500ms);
    machine_.update([](sim::Machine& m) { m.faults.delay_ms = 0; });

    // The service alone is killed, its runs live on; stopped first, it starts none unseen.
    ::kill(service_->pid(), SIGSTOP);
    const std::vector<pid_t> runs = children_of(service_->pid());
    ::kill(service_->pid(), SIGKILL);
    operator_.join();
    service_ = std::make_unique<ServiceProcess>(programdata_.path(), environment());
    const bool listening = service_->wait_listening();
    // The port may answer from a listening socket the old run inherited: only a reply counts.
    const std::string reply = listening ? exchange("{\"op\": \"status\"}\n", 5s) : "";
    for (const pid_t run : runs) ::kill(-run, SIGKILL);
    EXPECT_TRUE(listening) << "the restart exited with " << service_->exit_status().value_or(-1);
    EXPECT_NE(reply.find("\"mode\": \"BLOCKED\""), std::string::npos) << reply;
}

// Appends from many threads until killed, each record's id written to `acknowledged` once its
// append has returned. Runs in a child process.
[[noreturn]] void append_until_killed(const std::filesystem::path& dir, int acknowledged) {
    AuditTrail trail(dir);
    trail.ensure_key();
    trail.append("SERVICE_START", Json{{"mode", "ENABLED"}, {"audit_head", trail.open()}});
    std::vector<std::thread> senders;
    for (int t = 0; t < 8; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0;; ++i) {
                const std::string id = std::to_string(t) + ":" + std::to_string(i);
                trail.append("ALLOW", Json{{"a", id}});
                const std::string line = id + "\n";
                if (::write(acknowledged, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(3);
            }
        });
    }
    for (auto& sender : senders) sender.join();
    ::_exit(0);
}

// True when the trail holds whole records that the head does not seal yet: the writer is
// between a group's write and the head's replacement.
bool head_behind(const std::filesystem::path& dir) {
    const auto head = read_head(slurp(dir / "audit.head"), slurp(dir / "key.bin"));
    const std::string trail = slurp(dir / "audit.jsonl");
    return std::holds_alternative<AuditHead>(head) &&
           static_cast<std::uint64_t>(std::count(trail.begin(), trail.end(), '\n')) > std::get<AuditHead>(head).records;
}

void drain(int from, std::string& into) {
    char buffer[4096];
    for (ssize_t n; (n = ::read(from, buffer, sizeof buffer)) > 0;) into.append(buffer, static_cast<std::size_t>(n));
}

// Killed between a group's write and its head's replacement while records of many threads
// wait: the trail verifies with the note that its last records follow the head, and every
// record whose append had returned is in it.
TEST(CrashInAGroup, LeavesATrailThatVerifiesWithItsNoteAndHoldsEveryAcknowledgedRecord) {
    TempDir dir;
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipe_ends[0]);
        append_until_killed(dir.path(), pipe_ends[1]);
    }
    ::close(pipe_ends[1]);
    ::fcntl(pipe_ends[0], F_SETFL, O_NONBLOCK);
    std::string acknowledged;
    bool caught = false;
    for (int attempt = 0; attempt < 5000 && !caught; ++attempt) {
        drain(pipe_ends[0], acknowledged);
        std::this_thread::sleep_for(std::chrono::microseconds(100 + (attempt * 137) % 900));
        ::kill(child, SIGSTOP);
        int status = 0;
        ::waitpid(child, &status, WUNTRACED);
        // Once the writer is well under way, with many records acknowledged before the kill.
        caught = std::count(acknowledged.begin(), acknowledged.end(), '\n') >= 200 && head_behind(dir.path());
        if (!caught) ::kill(child, SIGCONT);
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::fcntl(pipe_ends[0], F_SETFL, 0);
    drain(pipe_ends[0], acknowledged);
    ::close(pipe_ends[0]);
    ASSERT_TRUE(caught) << "never stopped between a group's write and its head";

    const Verdict verdict = run_verifier(quoted(dir.path().string()));
    EXPECT_EQ(verdict.exit_code, 0) << verdict.out;
    EXPECT_NE(verdict.out.find("records follow the head's last update"), std::string::npos) << verdict.out;
    std::set<std::string> in_trail;
    std::istringstream trail(slurp(dir / "audit.jsonl"));
    for (std::string line; std::getline(trail, line);) {
        const Json record = Json::parse(line);
        if (record["event"] == "ALLOW") in_trail.insert(record["detail"]["a"].get<std::string>());
    }
    std::istringstream told(acknowledged);
    std::size_t count = 0;
    for (std::string id; std::getline(told, id); ++count) EXPECT_TRUE(in_trail.count(id)) << id << " was acknowledged";
    EXPECT_GE(count, 200u);
}

}  // namespace
}  // namespace vorn::test
