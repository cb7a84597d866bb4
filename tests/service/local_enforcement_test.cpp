// Enforcement that no request asks for: AI applications started after the block get their
// program rule, model servers that come back are stopped with no console open, both on record;
// and status queries in BLOCKED that share their sweeps, so a flood of them cannot starve a
// console.

#include <atomic>
#include <thread>

#include "program_rules.h"
#include "service_fixture.h"

namespace vorn::test {
namespace {

const char* const BLOCKED_STATE = "{\"mode\": \"BLOCKED\", \"reason\": \"HUMAN_EMERGENCY\"}";
const std::string CLAUDE = "C:\\Users\\op\\AppData\\Local\\Claude\\claude.exe";
const std::string AGENT = "D:\\Agent\\agent.exe";

bool is_local_ai_discovery(const sim::Invocation& run) {
    return run.script && run.script->find("Select-Object -ExpandProperty ProcessName") != std::string::npos;
}

bool is_sweep_discovery(const sim::Invocation& run) {
    return is_local_ai_discovery(run) ||
           (run.script && run.script->find("$local=") != std::string::npos);
}

class LocalEnforcement : public ServiceTest {
protected:
    std::map<std::string, std::string> program_rules() const {
        std::map<std::string, std::string> found;
        for (const auto& rule : machine_.machine().rules) {
            if (rule.display_name.starts_with(RULE_PREFIX)) found[rule.program.value_or("")] = rule.display_name;
        }
        return found;
    }
    bool running(std::string_view image) const {
        const auto processes = machine_.machine().processes;
        return std::any_of(processes.begin(), processes.end(),
                           [&](const sim::Process& process) { return process.name == image; });
    }
};

TEST_F(LocalEnforcement, AnApplicationStartedAfterTheBlockGetsTheNextRule) {
    std::ofstream(data() / "enterprise_ai.json", std::ios::binary)
        << to_indented(Json{{"executable_paths", {AGENT}}});
    write_state(BLOCKED_STATE);
    start();
    ASSERT_EQ(program_rules(), (std::map<std::string, std::string>{{AGENT, rule_name(1)}}));
    const std::size_t records = audit_records("AI_FIREWALL_BLOCK_SET").size();

    machine_.add_process("claude.exe", CLAUDE);  // no console: nobody asks for anything
    ASSERT_TRUE(wait_for([&] { return audit_records("AI_FIREWALL_BLOCK_SET").size() > records; }, 20s));
    EXPECT_EQ(program_rules(), (std::map<std::string, std::string>{{AGENT, rule_name(1)}, {CLAUDE, rule_name(2)}}));
    const auto sets = audit_records("AI_FIREWALL_BLOCK_SET");
    ASSERT_EQ(sets.size(), records + 1);
    EXPECT_EQ(sets.back()["detail"], Json({{"blocked", {CLAUDE}}, {"errors", Json::array()}}))
        << "just the addition";
    EXPECT_TRUE(running("claude.exe")) << "applications are cut off, not stopped";
}

// Machines with thousands of rules, or a firewall service that is busy, can make the listing
// fail; the rules the service made itself then tell which numbers are taken.
TEST_F(LocalEnforcement, AnApplicationStartedWhileTheRuleListingFailsStillGetsTheNextRule) {
    std::ofstream(data() / "enterprise_ai.json", std::ios::binary)
        << to_indented(Json{{"executable_paths", {AGENT}}});
    write_state(BLOCKED_STATE);
    start();
    ASSERT_EQ(program_rules(), (std::map<std::string, std::string>{{AGENT, rule_name(1)}}));
    const std::size_t records = audit_records("AI_FIREWALL_BLOCK_SET").size();

    machine_.update([](sim::Machine& m) {
        m.faults.fail.push_back({"Get-NetFirewallApplicationFilter", 1, "", "The RPC server is unavailable."});
    });
    machine_.add_process("claude.exe", CLAUDE);
    ASSERT_TRUE(wait_for([&] { return audit_records("AI_FIREWALL_BLOCK_SET").size() > records; }, 20s));
    EXPECT_EQ(program_rules(), (std::map<std::string, std::string>{{AGENT, rule_name(1)}, {CLAUDE, rule_name(2)}}));
    EXPECT_EQ(audit_records("AI_FIREWALL_BLOCK_SET").back()["detail"],
              Json({{"blocked", {CLAUDE}}, {"errors", Json::array()}}));
}

TEST_F(LocalEnforcement, AModelServerRestartedWithNoConsoleIsStoppedAndAudited) {
    write_state(BLOCKED_STATE);
    start();
    // Names the application catalogue does not hold: nothing here gets a program rule. Both
    // come at once, so one sweep finds them together.
    machine_.update([](sim::Machine& m) {
        m.processes.push_back({9001, "KoboldCpp.exe", "C:\\kobold\\koboldcpp.exe"});
        m.processes.push_back({9002, "llama-server.exe", "C:\\llama\\llama-server.exe"});
        m.faults.vanish_on_stop.push_back("llama-server");
    });
    ASSERT_TRUE(wait_for([&] { return !running("KoboldCpp.exe"); }, 12s));
    ASSERT_TRUE(wait_for([&] { return !audit_records("LOCAL_AI_STOP").empty(); }));
    const Json detail = audit_records("LOCAL_AI_STOP").at(0)["detail"];
    EXPECT_EQ(detail["stopped"], Json({"KoboldCpp"}));
    ASSERT_EQ(detail["errors"].size(), 1u);
    EXPECT_EQ(detail["errors"][0]["process"], "llama-server");
    EXPECT_NE(detail["errors"][0]["error"].get<std::string>().find("Cannot find a process"), std::string::npos);

    // With nothing left to stop, the sweeps go on and the trail does not grow.
    const std::size_t trail = audit_records().size();
    const std::size_t sweeps = machine_.invocations().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(11500));
    EXPECT_EQ(audit_records().size(), trail);
    EXPECT_GT(machine_.invocations().size(), sweeps + 1) << "still sweeping every ~5 s";
}

TEST_F(LocalEnforcement, StatusPollsAreAnsweredAtOnceWhileSlowSweepsStopAServerThatKeepsComingBack) {
    write_state(BLOCKED_STATE);
    start();
    machine_.update([](sim::Machine& m) { m.faults.delay_ms = 2100; });
    std::chrono::milliseconds slowest{0};
    for (int poll = 0; poll < 6; ++poll) {
        if (!running("ollama.exe")) machine_.add_process("ollama.exe", "C:\\ollama\\ollama.exe");
        const auto sent = std::chrono::steady_clock::now();
        EXPECT_EQ(request(Json{{"op", "status"}})["mode"], "BLOCKED");
        slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - sent));
        std::this_thread::sleep_for(1s);
    }
    EXPECT_LT(slowest, 200ms) << "no status reply waits for PowerShell";
    EXPECT_TRUE(wait_for([&] { return !running("ollama.exe"); }, 15s));
    EXPECT_FALSE(audit_records("LOCAL_AI_STOP").empty());
}

TEST_F(LocalEnforcement, StatusFloodInBlockedLeavesConsolePollsWithinTheirLimit) {
    machine_.update([](sim::Machine& m) { m.faults.delay_ms = 300; });
    write_state(BLOCKED_STATE);
    start();
    std::atomic<long> answered{0};
    // Each flooder stops when its thread is destroyed, also when an assertion leaves early.
    std::vector<std::jthread> flood;
    for (int c = 0; c < 64; ++c) {
        flood.emplace_back([&](std::stop_token stop) {
            while (!stop.stop_requested()) {
                if (request(Json{{"op", "status"}})["mode"] == "BLOCKED") ++answered;
            }
        });
    }
    ASSERT_TRUE(wait_for([&] { return answered >= 64; }, 30s)) << "the flood is running";
    const auto from = sim::now_us();
    int within = 0;
    std::chrono::milliseconds slowest{0};
    for (int poll = 0; poll < 7; ++poll) {
        const auto sent = std::chrono::steady_clock::now();
        const std::string reply = exchange("{\"op\": \"status\"}\n", 2s);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
        slowest = std::max(slowest, took);
        if (reply.find("\"mode\": \"BLOCKED\"") != std::string::npos && took < 2s) ++within;
        std::this_thread::sleep_for(1s);
    }
    const auto to = sim::now_us();
    const long answered_during = answered;
    flood.clear();
    std::printf("status flood: %d of 7 console polls within 2 s, slowest %lld ms; %ld flood replies\n",
                within, static_cast<long long>(slowest.count()), answered_during);
    EXPECT_EQ(within, 7);

    // One sweep at a time, each shared by every query that waits for it.
    std::vector<sim::Invocation> sweeps;
    for (const auto& run : machine_.invocations()) {
        if (is_sweep_discovery(run) && run.start_us >= from && run.start_us <= to) sweeps.push_back(run);
    }
    EXPECT_EQ(sim::max_concurrent(sweeps), 1);
    EXPECT_LT(static_cast<long>(sweeps.size()) * 4, answered_during);
}

}  // namespace
}  // namespace vorn::test
