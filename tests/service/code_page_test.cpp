// Values that come back from a PowerShell process of its own, whose output the strict stand-in
// writes in code page 850 as Windows PowerShell 5.1 does whatever the script sets: non-ASCII
// paths inside that page and outside it are ruled, listed and kept exactly; a value that cannot
// be read back is an error of its entry; Constrained Language Mode fails no script.
#include <algorithm>

#include "powershell_host_protocol.h"
#include "script_values.h"
#include "service_fixture.h"

namespace vorn::test {
namespace {

const char* const ENABLED_STATE = "{\"mode\": \"ENABLED\", \"reason\": \"HUMAN_RESET\"}";
// é is in code page 850 (0x82); 東京 is not.
const std::string INSIDE = "C:\\Users\\Jos\u00E9\\AppData\\Local\\Claude\\claude.exe";
const std::string OUTSIDE = "C:\\\u6771\u4EAC\\ChatGPT\\ChatGPT.exe";
const std::string LATE = "D:\\Zo\u00EB \u6771\u4EAC\\claude.exe";

Json op(const char* name) { return Json{{"op", name}}; }

class CodePage : public ServiceTest {
protected:
    CodePage() {
        // A process per script: the one-shot runs are what this is about.
        machine_.update([](sim::Machine& m) { m.faults.host.refuse_hello = true; });
    }

    std::map<std::string, std::string> rules_by_program() const {
        std::map<std::string, std::string> found;
        for (const auto& rule : program_rules()) found[rule.program.value_or("")] = rule.display_name;
        return found;
    }

    std::size_t runs_containing(std::string_view text) const {
        const auto runs = machine_.invocations();
        return static_cast<std::size_t>(std::count_if(runs.begin(), runs.end(), [&](const sim::Invocation& run) {
            return run.script && run.script->find(text) != std::string::npos;
        }));
    }
};

TEST_F(CodePage, NonAsciiPathsAreRuledListedAndKeptWithoutChurn) {
    machine_.add_process("claude.exe", INSIDE);
    machine_.add_process("ChatGPT.exe", OUTSIDE);
    write_state(ENABLED_STATE);
    start();

    // Every script is a process of PowerShell of its own, which takes seconds to start on a
    // loaded two-core machine: a transition can take tens of seconds.
    constexpr auto SLOW = 120s;
    ASSERT_EQ(request(op("block"), SLOW)["ok"], true);
    const auto first = rules_by_program();
    EXPECT_EQ(first, (std::map<std::string, std::string>{{INSIDE, "VORN - AI BLOCK - 001"},
                                                         {OUTSIDE, "VORN - AI BLOCK - 002"}}));
    // A repeat block lists the rules and finds both targets ruled: nothing is made again.
    ASSERT_EQ(request(op("block"))["ok"], true);
    EXPECT_EQ(rules_by_program(), first);
    EXPECT_EQ(runs_containing("New-NetFirewallRule -DisplayName"), 2u);
    const auto sets = audit_records("AI_FIREWALL_BLOCK_SET");
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[1]["detail"], Json({{"blocked", {INSIDE, OUTSIDE}}, {"errors", Json::array()}}));

    // A late starter, found by the background discovery (one every 10 s while blocked).
    machine_.add_process("claude.exe", LATE);
    EXPECT_TRUE(wait_for([&] { return rules_by_program().count(LATE) == 1; }, 15s));
    EXPECT_EQ(rules_by_program().size(), 3u);
}

TEST_F(CodePage, APathThatCannotBeReadBackIsAnErrorOfItsOwnEntry) {
    // Half a surrogate pair: no UTF-8 text, and so no rule, can name that file.
    const std::string unreadable = "\\ud800\\u002e\\u0065\\u0078\\u0065";
    machine_.update([&](sim::Machine& m) {
        m.faults.fail.push_back({"Sort-Object -Unique", 0, "\\u0043\\u003a\\u005c\\u0061\\u002e\\u0065\\u0078\\u0065\r\n" +
                                                               unreadable + "\r\n", ""});
    });
    write_state(ENABLED_STATE);
    start();

    // Every script is a process of PowerShell of its own, which takes seconds to start on a
    // loaded two-core machine: a transition can take tens of seconds.
    constexpr auto SLOW = 120s;
    ASSERT_EQ(request(op("block"), SLOW)["ok"], true);
    EXPECT_EQ(rules_by_program(), (std::map<std::string, std::string>{{"C:\\a.exe", "VORN - AI BLOCK - 001"}}));
    EXPECT_EQ(audit_records("AI_FIREWALL_BLOCK_SET").at(0)["detail"],
              Json({{"blocked", {"C:\\a.exe"}},
                    {"errors", {{{"path", unreadable},
                                 {"error", UNREADABLE_PATH}}}}}));
    EXPECT_EQ(audit_records("BLOCK").at(0)["detail"]["app_firewall_ok"], false);
}

// The background discovery while blocked: an unreadable path has no rule and an unreadable
// model-server name is not stopped, each recorded as the error of its entry.
TEST_F(CodePage, TheBackgroundDiscoveryRecordsWhatItCannotReadBack) {
    const std::string unreadable = "\\udc00\\u002e\\u0065\\u0078\\u0065";
    machine_.update([&](sim::Machine& m) {
        m.faults.fail.push_back({"'path|' + ", 0, "local|\\ud800\r\npath|" + unreadable + "\r\n", ""});
    });
    write_state(R"({"mode": "BLOCKED", "reason": "HUMAN_EMERGENCY"})");
    start();

    ASSERT_TRUE(wait_for([&] { return !audit_records("LOCAL_AI_STOP").empty(); }, 5s));
    EXPECT_EQ(audit_records("LOCAL_AI_STOP").at(0)["detail"],
              Json({{"stopped", Json::array()},
                    {"errors", {{{"process", "\\ud800"}, {"error", UNREADABLE_NAME}}}}}));
    const auto sets = audit_records("AI_FIREWALL_BLOCK_SET");
    ASSERT_FALSE(sets.empty());
    EXPECT_EQ(sets.back()["detail"],
              Json({{"blocked", Json::array()},
                    {"errors", {{{"path", unreadable}, {"error", UNREADABLE_PATH}}}}}));
    EXPECT_TRUE(program_rules().empty());
}

// The resident hosts need FullLanguage, so under ConstrainedLanguage every script runs in a
// process of its own; none may fail, from the block to the reset.
TEST_F(CodePage, ConstrainedLanguageFailsNoScript) {
    machine_.update([](sim::Machine& m) { m.faults.host.language = "ConstrainedLanguage"; });
    machine_.add_process("ChatGPT.exe", OUTSIDE);
    machine_.add_process("ollama.exe", "C:\\ollama\\ollama.exe");
    write_state(ENABLED_STATE);
    start();

    // Every script is a process of PowerShell of its own, which takes seconds to start on a
    // loaded two-core machine: a transition can take tens of seconds.
    constexpr auto SLOW = 120s;
    ASSERT_EQ(request(op("block"), SLOW)["ok"], true);
    EXPECT_EQ(rules_by_program(), (std::map<std::string, std::string>{{"C:\\ollama\\ollama.exe", "VORN - AI BLOCK - 001"},
                                                                      {OUTSIDE, "VORN - AI BLOCK - 002"}}));
    EXPECT_EQ(address_rules().size(), 2u);
    // Stopped by the block, or by a later sweep when PowerShell starts too slowly for the block's
    // budget on a loaded machine.
    EXPECT_TRUE(wait_for([&] {
        const auto processes = machine_.machine().processes;
        return std::none_of(processes.begin(), processes.end(), [](const auto& p) { return p.name == "ollama.exe"; });
    }, 30s));
    ASSERT_EQ(request(op("recovery"), SLOW)["ok"], true);
    EXPECT_EQ(request(op("reset"), SLOW)["mode"], "ENABLED");
    EXPECT_TRUE(machine_.machine().rules.empty());

    std::size_t scripts = 0;
    for (const sim::Invocation& run : machine_.invocations()) {
        if (!run.script || run.in_host || *run.script == host_protocol::BOOTSTRAP) continue;
        ++scripts;
        EXPECT_EQ(run.exit_code, 0) << *run.script;
    }
    EXPECT_GT(scripts, 6u);
}

}  // namespace
}  // namespace vorn::test
