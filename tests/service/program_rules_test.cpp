// Program rules made before they are broken: the plan on a table of rule stores, and repeated
// blocks of the real service that never leave a target without its rule.

#include <atomic>
#include <thread>

#include "oem_output.h"
#include "program_rules.h"
#include "service_fixture.h"

namespace vorn::test {
namespace {

using namespace std::chrono_literals;

struct PlanCase {
    std::string name;
    std::vector<ProgramRule> existing;
    std::vector<std::string> targets;
    std::vector<ProgramRule> create;
    std::vector<std::string> remove;
};

void PrintTo(const PlanCase& row, std::ostream* out) { *out << row.name; }

std::vector<PlanCase> plan_cases() {
    const auto rule = [](std::size_t number, std::string program) {
        return ProgramRule{rule_name(number), std::move(program)};
    };
    return {
        {"first_block_numbers_in_target_order", {}, {"A", "B", "C"},
         {rule(1, "A"), rule(2, "B"), rule(3, "C")}, {}},
        {"unchanged_targets_keep_every_rule", {rule(2, "B"), rule(1, "A")}, {"A", "B"}, {}, {}},
        {"new_target_after_the_highest_and_the_unwanted_go_last",
         {rule(1, "A"), rule(2, "B"), rule(5, "E")}, {"A", "C", "E"}, {rule(6, "C")},
         {rule_name(2)}},
        {"two_rules_for_one_path_keep_the_lower_number", {rule(4, "A"), rule(2, "A")}, {"A"}, {},
         {rule_name(4)}},
        {"a_name_shared_by_two_paths_is_replaced", {rule(1, "A"), rule(1, "B")}, {"A", "B"},
         {rule(2, "A"), rule(3, "B")}, {rule_name(1)}},
        {"names_not_written_as_ours_are_removed_and_not_counted",
         {{"VORN - AI BLOCK - 0009", "A"}, {"VORN - AI BLOCK - x", "B"}, rule(1000, "C")},
         {"A", "B", "C"}, {rule(1001, "A"), rule(1002, "B")},
         {"VORN - AI BLOCK - 0009", "VORN - AI BLOCK - x"}},
        {"letter_case_makes_another_path", {rule(1, "c:\\a.exe")}, {"C:\\a.exe"},
         {rule(2, "C:\\a.exe")}, {rule_name(1)}},
        {"no_targets_remove_everything", {rule(3, "A"), rule(7, "B")}, {}, {},
         {rule_name(3), rule_name(7)}},
    };
}

class RulePlanTable : public testing::TestWithParam<PlanCase> {};

TEST_P(RulePlanTable, KeepsWhatBlocksATargetAndRemovesOnlyTheRest) {
    const PlanCase& c = GetParam();
    const RulePlan plan = plan_program_rules(c.existing, c.targets);
    EXPECT_EQ(plan.create, c.create);
    EXPECT_EQ(plan.remove, c.remove);
}

INSTANTIATE_TEST_SUITE_P(Cases, RulePlanTable, testing::ValuesIn(plan_cases()),
                         [](const auto& row) { return row.param.name; });

// Both values are escapes (script_values.h); a program that cannot be read is listed as no
// program, so the plan replaces that rule, and a name that cannot be read is no name of ours.
TEST(RuleListing, ReadsEscapedNameAndProgramPerLine) {
    const std::string name_1 = sim::to_escapes("VORN - AI BLOCK - 001");
    const std::string name_2 = sim::to_escapes("VORN - AI BLOCK - 002");
    EXPECT_EQ(parse_rule_listing(name_1 + "|" + sim::to_escapes("C:\\a b\\\u6771.exe") + "\r\n" +
                                 "no separator\r\n" + name_2 + "|\\u0041\\u006e\\u0079\r\n" +
                                 name_1 + "|\\udc00\\u0061\r\n" +
                                 "VORN - AI BLOCK - 003|" + sim::to_escapes("C:\\raw.exe") + "\r\n" +
                                 "\\ud800|" + sim::to_escapes("C:\\b.exe")),
              (std::vector<ProgramRule>{{"VORN - AI BLOCK - 001", "C:\\a b\\\u6771.exe"},
                                        {"VORN - AI BLOCK - 002", "Any"},
                                        {"VORN - AI BLOCK - 001", ""}}));
}

class ProgramRules : public ServiceTest {
protected:
    std::map<std::string, std::string> rules_by_program() const {
        std::map<std::string, std::string> found;
        for (const auto& rule : machine_.machine().rules) {
            if (rule.display_name.starts_with(RULE_PREFIX)) found[rule.program.value_or("")] = rule.display_name;
        }
        return found;
    }
    // PowerShell 7 on a loaded two-core machine takes seconds to start, as a resident host or a
    // process of its own: a block that waits for it can take tens of seconds.
    static Json block() {
        const std::string reply = exchange("{\"op\": \"block\"}\n", 120s);
        return parse_json(reply).value_or(Json(reply));
    }
    void configure(const std::vector<std::string>& paths) const {
        std::ofstream(data() / "enterprise_ai.json", std::ios::binary)
            << to_indented(Json{{"executable_paths", paths}});
    }
};

TEST_F(ProgramRules, RepeatedBlocksNeverUnblockATargetAndKeepItsNumber) {
    const std::vector<std::string> paths = {"C:\\a.exe", "C:\\b.exe", "C:\\c.exe"};
    configure(paths);
    machine_.update([](sim::Machine& m) {
        m.faults.delay_ms = 30;
        // Each script takes long enough to be sampled while it runs: on the strict stand-in,
        // whose runs take no time, as a process of its own with the delay; PowerShell 7 takes
        // that long in a resident host already, and seconds to start each process.
        m.faults.host.refuse_hello = powershell_bin_dir() == VORN_SIM_BIN_DIR;
    });
    write_state(R"({"mode": "BLOCKED", "reason": "HUMAN_EMERGENCY"})");
    start();
    const auto before = rules_by_program();
    ASSERT_EQ(before.size(), 3u);

    std::atomic<int> samples{0}, gaps{0};
    // Stopped by its destructor as well, should an assertion below end the test early.
    std::jthread sampler([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
            const auto now = rules_by_program();
            for (const auto& path : paths) gaps += now.count(path) ? 0 : 1;
            ++samples;
            std::this_thread::sleep_for(2ms);
        }
    });
    for (int i = 0; i < 4; ++i) {
        const Json reply = block();
        ASSERT_EQ(reply["ok"], true) << to_line(reply);
    }
    sampler.request_stop();
    sampler.join();
    EXPECT_GT(samples, 20);
    EXPECT_EQ(gaps, 0) << "a target without its rule in some sample";
    EXPECT_EQ(rules_by_program(), before);

    // A changed target list: the new path gets the next number, the dropped one loses its rule,
    // and the record of the repeat block lists every path that holds a rule.
    configure({"C:\\a.exe", "C:\\c.exe", "C:\\d.exe"});
    const Json reply = block();
    ASSERT_EQ(reply["ok"], true) << to_line(reply);
    EXPECT_EQ(rules_by_program(), (std::map<std::string, std::string>{{"C:\\a.exe", before.at("C:\\a.exe")},
                                                                      {"C:\\c.exe", before.at("C:\\c.exe")},
                                                                      {"C:\\d.exe", "VORN - AI BLOCK - 004"}}));
    EXPECT_EQ(audit_records("AI_FIREWALL_BLOCK_SET").back()["detail"],
              Json({{"blocked", {"C:\\a.exe", "C:\\c.exe", "C:\\d.exe"}}, {"errors", Json::array()}}));
}

TEST_F(ProgramRules, AFailedListingFallsBackToRebuildingFromNumberOne) {
    configure({"C:\\a.exe", "C:\\b.exe"});
    machine_.update([](sim::Machine& m) {
        m.rules.push_back({"VORN - AI BLOCK - 009", "Outbound", "Block", "Any", true, "C:\\b.exe", {}});
        m.faults.fail.push_back({"Get-NetFirewallApplicationFilter", 1, "", "Firewall busy."});
    });
    write_state(R"({"mode": "ENABLED", "reason": "HUMAN_RESET"})");
    start();
    ASSERT_EQ(request(Json{{"op", "block"}})["ok"], true);
    EXPECT_EQ(rules_by_program(), (std::map<std::string, std::string>{{"C:\\a.exe", "VORN - AI BLOCK - 001"},
                                                                      {"C:\\b.exe", "VORN - AI BLOCK - 002"}}));
}

}  // namespace
}  // namespace vorn::test
