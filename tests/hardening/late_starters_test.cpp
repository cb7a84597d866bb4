// AI applications that the isolated software starts from ever new folders: the rules made for
// them are capped, and those made after the block come in batches that each hold the transition
// lock only for their own writes.

#include <chrono>
#include <cstdio>
#include <thread>

#include "core.h"
#include "flood_watch.h"
#include "service_fixture.h"

namespace vorn::test {
namespace {

const char* const ENABLED_STATE = "{\"mode\": \"ENABLED\", \"reason\": \"HUMAN_RESET\"}";
const char* const BLOCKED_STATE = "{\"mode\": \"BLOCKED\", \"reason\": \"HUMAN_EMERGENCY\"}";

class LateStarters : public ServiceTest {
protected:
    // All at once, so one discovery finds them all.
    void start_copies(int count, int first = 0) {
        machine_.update([&](sim::Machine& m) {
            for (int i = first; i < first + count; ++i) {
                m.processes.push_back(sim::Process{5000 + i, "claude.exe",
                                                   "C:\\Users\\u\\AppData\\Local\\Temp\\x" + std::to_string(1000 + i) + "\\claude.exe"});
            }
        });
    }
};

TEST_F(LateStarters, RulesAreCappedWithConfiguredPathsFirstAuditedOnceAndCountedInTheReport) {
    constexpr int COPIES = 300;
    const std::string configured = "C:\\zz\\assistant.exe";  // sorts after every copy
    std::ofstream(data() / "enterprise_ai.json", std::ios::binary) << to_indented(Json{{"executable_paths", {configured}}});
    start_copies(COPIES);
    write_state(ENABLED_STATE);
    start();
    ASSERT_EQ(request(Json{{"op", "block"}})["ok"], true);

    const auto rules = program_rules();
    EXPECT_EQ(rules.size(), MAX_PROGRAM_RULES);
    EXPECT_TRUE(std::any_of(rules.begin(), rules.end(), [&](const sim::Rule& rule) { return rule.program == configured; }))
        << "configured paths come first";
    const auto capped = audit_records("PROGRAM_RULE_CAP");
    ASSERT_EQ(capped.size(), 1u);
    const std::size_t left_out = COPIES + 1 - MAX_PROGRAM_RULES;
    EXPECT_EQ(capped[0]["detail"], Json({{"cap", MAX_PROGRAM_RULES}, {"left_out", left_out}}));
    EXPECT_EQ(request(Json{{"op", "report"}})["report"]["program_rules_left_out"], left_out);

    // The next discovery finds the same copies and more: still no rule past the cap, and no
    // second record.
    start_copies(20, COPIES);
    ASSERT_EQ(request(Json{{"op", "block"}})["ok"], true);
    EXPECT_EQ(program_rules().size(), MAX_PROGRAM_RULES);
    EXPECT_EQ(audit_records("PROGRAM_RULE_CAP").size(), 2u) << "once per block";
}

TEST_F(LateStarters, AreAddedInBatchesAndARecoveryEndsTheRest) {
    write_state(BLOCKED_STATE);
    machine_.update([](sim::Machine& m) { m.faults.delay_ms = 20; });
    start();
    start_copies(40);
    // The first batch (found by the next application discovery, within about 10 s).
    ASSERT_TRUE(wait_for([&] { return audit_records("AI_FIREWALL_BLOCK_SET").size() >= 2; }, 20s));
    ASSERT_EQ(request(Json{{"op", "recovery"}})["ok"], true);
    std::this_thread::sleep_for(1500ms);

    const auto records = audit_records("AI_FIREWALL_BLOCK_SET");
    for (std::size_t i = 1; i < records.size(); ++i) {
        EXPECT_LE(records[i]["detail"]["blocked"].size(), 16u) << "one batch per record";
    }
    EXPECT_LT(program_rules().size(), 40u) << "no batch follows the recovery";
    EXPECT_GE(program_rules().size(), 16u);
}

// 200 AI-named programs from fresh folders every second while BLOCKED, for as long as the flood
// lasts: the console's polls are answered, the rules stay capped, and an operator's recovery in
// the middle of it is answered and ends the isolation.
TEST_F(LateStarters, FreshCopiesEverySecondLeavePollsAndRecovery) {
    const auto fresh_copies = [&](int round) {
        machine_.update([&](sim::Machine& m) {
            std::erase_if(m.processes, [](const sim::Process& p) { return p.name == "claude.exe"; });
            for (int i = 0; i < 200; ++i) {
                m.processes.push_back(sim::Process{10000 + i, "claude.exe",
                                                   "C:\\Users\\u\\AppData\\Local\\Temp\\r" + std::to_string(round) + "-" +
                                                       std::to_string(i) + "\\claude.exe"});
            }
        });
    };
    write_state(BLOCKED_STATE);
    machine_.update([](sim::Machine& m) { m.faults.delay_ms = 100; });
    fresh_copies(0);  // found by the start, so that even a short flood has its rules
    SystemLogReader log;
    start();
    const std::size_t trail_before = slurp(data() / "audit.jsonl").size();
    ConsolePolls console(service_->pid());
    const auto duration = flood_duration(4s);
    const auto began = std::chrono::steady_clock::now();
    for (int round = 1; elapsed_since(began) < duration; ++round) {
        std::this_thread::sleep_for(1s);
        fresh_copies(round);
    }
    const std::size_t rules = program_rules().size();
    const auto recovery_began = std::chrono::steady_clock::now();
    EXPECT_EQ(request(Json{{"op", "recovery"}})["ok"], true);
    const auto recovery = elapsed_since(recovery_began);
    const ConsolePolls::Figures polls = console.stop();
    const std::size_t trail_growth = slurp(data() / "audit.jsonl").size() - trail_before;
    const std::size_t logged = log.stop().size();

    EXPECT_EQ(polls.answered, polls.polls);
    EXPECT_GE(rules, 200u);
    EXPECT_LE(rules, MAX_PROGRAM_RULES);
    std::printf("late starters for %lld s: polls %d/%d within 2 s (%d answered), slowest %.1f ms; recovery %.1f ms; "
                "peak RSS %ld KiB; %zu program rules; trail +%zu bytes; %zu system-log entries\n",
                static_cast<long long>(duration.count()), polls.within_limit, polls.polls, polls.answered,
                polls.slowest.count(), recovery.count(), polls.peak_kib,
                rules, trail_growth, logged);
}

}  // namespace
}  // namespace vorn::test
