// Program rules created side by side: the same rules, numbers, audit record and result as
// creating them one after another, on a table of target lists with failures injected into
// some creations.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "core.h"
#include "harness.h"
#include "sim_state.h"

namespace vorn::test {
namespace {

// A simulated process; one without a path cannot become a target.
struct Running {
    std::string name;
    std::optional<std::string> path;
};

// One row of the table: what runs, what is configured, which creations fail, and the targets that
// must result.
struct BlockCase {
    std::string name;
    std::vector<Running> running;
    std::vector<std::string> configured;         // enterprise executable_paths, as written
    std::map<std::string, std::string> failing;  // script text -> stderr of that creation
    std::vector<std::string> expected_targets;   // sorted: rule N blocks element N-1
};

void PrintTo(const BlockCase& row, std::ostream* out) { *out << row.name; }

// The two-digit number makes byte order equal numeric order: tool-02 sorts before tool-10.
std::string tool_path(int i) {
    char path[64];
    std::snprintf(path, sizeof path, "C:\\Tools\\tool-%02d.exe", i);
    return path;
}

std::vector<BlockCase> cases() {
    std::vector<BlockCase> table;
    table.push_back({"nothing_to_block", {}, {}, {}, {}});
    table.push_back(
        {"one_configured_path", {}, {"D:\\Agent\\agent.exe"}, {}, {"D:\\Agent\\agent.exe"}});

    // Configured from 19 down to 0 but expected from 0 up, so the row also proves the sorting.
    // Targets 2, 9 and 19 fail, which leaves rules 003, 010 and 020 missing: a failure leaves a
    // gap and the later rules keep their numbers.
    BlockCase many{"more_targets_than_processes_at_once_three_failing", {}, {}, {}, {}};
    for (int i = 19; i >= 0; --i) many.configured.push_back(tool_path(i));
    for (int i = 0; i < 20; ++i) many.expected_targets.push_back(tool_path(i));
    for (const int i : {2, 9, 19})
        many.failing[tool_path(i)] = "Access is denied (" + std::to_string(i) + ").";
    table.push_back(many);

    const std::string claude = "C:\\Users\\op\\AppData\\Local\\Claude\\claude.exe";
    const std::string chatgpt = "C:\\Program Files\\ChatGPT\\ChatGPT.EXE";
    const std::string apostrophe = "D:\\Users' Tools\\agent.exe";
    // The three mentions of claude.exe become one target, and the .dat file and the process
    // without a path give none. The two spellings of a.exe both stay, since repeats are compared
    // by byte, and "c:" sorts after "D:". Of the five targets the first and fourth fail, so rules
    // 002, 003 and 005 remain.
    table.push_back(
        {"running_and_configured_with_case_and_duplicates",
         {{"claude.exe", claude},
          {"claude.exe", claude},
          {"ChatGPT.exe", chatgpt},
          {"claude.exe", "C:\\Odd\\claude.dat"},
          {"copilot.exe", std::nullopt}},
         {apostrophe, "c:\\tools\\a.exe", " C:\\tools\\a.exe ", claude},
         {{"Users'' Tools", "Blocked by policy."}, {"ChatGPT", "The rule could not be created."}},
         {"C:\\Program Files\\ChatGPT\\ChatGPT.EXE",
          "C:\\Users\\op\\AppData\\Local\\Claude\\claude.exe", "C:\\tools\\a.exe",
          "D:\\Users' Tools\\agent.exe", "c:\\tools\\a.exe"}});

    // The text to match is the cmdlet's name rather than a path, so it hits every creation.
    BlockCase all_fail{"every_creation_failing",
                       {},
                       {},
                       {{"New-NetFirewallRule", "Firewall service stopped."}},
                       {}};
    for (int i = 0; i < 9; ++i) all_fail.configured.push_back(tool_path(i));
    // The paths were added in ascending order, so the configured list is already the sorted one.
    all_fail.expected_targets = all_fail.configured;
    table.push_back(all_fail);
    return table;
}

std::string rule_name(std::size_t number) {
    char name[40];
    std::snprintf(name, sizeof name, "VORN - AI BLOCK - %03zu", number);
    return name;
}

class ApplyBlocks : public testing::TestWithParam<BlockCase> {
  protected:
    // The simulator's folder goes to the front of PATH, so its programs are found before others of
    // the same name. The state file is written before a test constructs its Core on the folder.
    void SetUp() override {
        machine_.init();
        ::setenv("VORN_SIM_DIR", machine_.dir().c_str(), 1);
        const char* path = std::getenv("PATH");
        ::setenv("PATH", (std::string(VORN_SIM_BIN_DIR) + ":" + (path ? path : "")).c_str(), 1);
        std::filesystem::create_directories(data_);
        std::ofstream(data_ / "state.json") << R"({"mode": "ENABLED", "reason": "HUMAN_RESET"})";
    }

    // Gives the details of every audit record of one event in file order; each line of the file is
    // a JSON record of its own.
    std::vector<Json> audit_details(const std::string& event) const {
        std::vector<Json> details;
        std::istringstream lines(slurp(data_ / "audit.jsonl"));
        for (std::string line; std::getline(lines, line);) {
            const Json record = Json::parse(line);
            if (record["event"] == event) details.push_back(record["detail"]);
        }
        return details;
    }

    // Must stay the first member: the two below are initialised from its path, in the order of
    // declaration.
    TempDir dir_;
    std::filesystem::path data_ = dir_.path() / "VORN";
    sim::StateFolder machine_{dir_.path() / "machine"};
};

TEST_P(ApplyBlocks, GivesTheRulesAndRecordOfTheOneAtATimeOrder) {
    const BlockCase& c = GetParam();
    // The machine starts with an old numbered rule followed by a foreign one. The old rule must
    // go, even when there is nothing to block, and the foreign one must stay.
    machine_.update([&](sim::Machine& m) {
        m.faults.delay_ms = 40;  // runs overlap for real
        for (const auto& [text, error] : c.failing) m.faults.fail.push_back({text, 1, "", error});
        m.rules.push_back(
            {"VORN - AI BLOCK - 007", "Outbound", "Block", "Any", true, "C:\\old.exe", {}});
        m.rules.push_back(
            {"Someone else's rule", "Outbound", "Block", "Any", true, "C:\\x.exe", {}});
    });
    for (const auto& process : c.running) machine_.add_process(process.name, process.path);
    std::ofstream(data_ / "enterprise_ai.json")
        << to_indented(Json{{"executable_paths", c.configured}});

    Core core(data_);
    const bool all_created = core._apply_blocks();

    // What the loop over the sorted targets gives: rule N for target N, results in that order.
    std::map<std::string, std::string> expected_rules;
    Json blocked = Json::array();
    Json errors = Json::array();
    for (std::size_t i = 0; i < c.expected_targets.size(); ++i) {
        const std::string& target = c.expected_targets[i];
        // A PowerShell text in single quotes writes an apostrophe twice, so the failing texts are
        // matched against the path in that form: "Users' Tools" is looked for as "Users'' Tools".
        const std::string script_path = [&] {
            std::string doubled;
            for (const char ch : target)
                doubled += ch == '\'' ? std::string("''") : std::string(1, ch);
            return doubled;
        }();
        const auto fault = std::find_if(c.failing.begin(), c.failing.end(), [&](const auto& entry) {
            return entry.first == "New-NetFirewallRule" ||
                   script_path.find(entry.first) != std::string::npos;
        });
        // The number comes from the position in the sorted list, whether or not earlier creations
        // failed.
        if (fault == c.failing.end()) {
            expected_rules[rule_name(i + 1)] = target;
            blocked.push_back(target);
        } else {
            errors.push_back(Json{{"path", target}, {"error", fault->second}});
        }
    }
    std::map<std::string, std::string> rules;
    for (const auto& rule : machine_.machine().rules) {
        if (rule.display_name.starts_with("VORN - AI BLOCK - "))
            rules[rule.display_name] = rule.program.value_or("");
    }
    EXPECT_EQ(rules, expected_rules);
    // The foreign rule was second at first; being in front now shows that the old one before it
    // was removed and the new ones came after.
    EXPECT_EQ(machine_.machine().rules.front().display_name, "Someone else's rule");
    // Comparing whole vectors demands exactly one record for the call, with both lists in target
    // order however the parallel runs finished. With no targets it is still written, with two
    // empty lists.
    EXPECT_EQ(audit_details("AI_FIREWALL_BLOCK_SET"),
              std::vector<Json>{Json({{"blocked", blocked}, {"errors", errors}})});
    EXPECT_EQ(all_created, errors.empty());
    // The delay set above keeps each run going long enough to overlap with others, which gives
    // this upper bound something to catch.
    EXPECT_LE(sim::max_concurrent(machine_.invocations()),
              static_cast<int>(MAX_POWERSHELL_PROCESSES));
}

INSTANTIATE_TEST_SUITE_P(Cases, ApplyBlocks, testing::ValuesIn(cases()),
                         [](const auto& row) { return row.param.name; });

// A creation that fails is listed in the record and makes the call return false; a PowerShell that
// cannot be started makes it throw instead. As a TEST_F this runs outside the case table, so
// GetParam() may not be used here or in SetUp.
TEST_F(ApplyBlocks, PowerShellThatCannotStartFailsTheCallWithoutARecord) {
    ::setenv("PATH", dir_.path().c_str(), 1);  // no powershell.exe anywhere
    // With two targets the failure happens where creations may run side by side, and the exception
    // still has to reach the caller.
    std::ofstream(data_ / "enterprise_ai.json")
        << R"({"executable_paths": ["C:\\a.exe", "C:\\b.exe"]})";
    Core core(data_);
    EXPECT_THROW(core._apply_blocks(), PowerShellError);
    EXPECT_TRUE(audit_details("AI_FIREWALL_BLOCK_SET").empty());
}

}  // namespace
}  // namespace vorn::test
