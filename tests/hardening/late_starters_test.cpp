// AI applications that the isolated software starts from ever new folders: the rules made for
// them are capped, and those made after the block come in batches that each hold the transition
// lock only for their own writes.

#include <chrono>
#include <thread>

#include "core.h"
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

}  // namespace
}  // namespace vorn::test
