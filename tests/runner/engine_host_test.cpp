// The resident host's bootstrap on the real PowerShell engine (the engine stand-in, PowerShell 7):
// each script of the table gives the same ok, standard output and standard error through a host
// as through `powershell.exe -Command` in a process of its own, both read by the runner. Runs in
// the engine leg (scripts/test_engine.sh); under the strict stand-in, which knows none of these
// scripts, it is skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "process.h"
#include "runner.h"
#include "sim_fixture.h"

namespace vorn {
namespace {

// `powershell.exe -NoProfile -NonInteractive -ExecutionPolicy Bypass -Command <script>` in a
// process of its own, read as the runner reads it: CR LF as LF, trimmed.
CommandResult command_line(const std::string& script) {
    const ProcessOutput output = run_process(
        "powershell.exe", {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", script});
    const auto read = [](std::string text) {
        std::erase(text, '\r');
        const auto first = text.find_first_not_of(" \t\n");
        const auto last = text.find_last_not_of(" \t\n");
        return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
    };
    return CommandResult{output.exit_code == 0, read(output.out), read(output.err)};
}

class EngineHost : public test::SimMachineTest {
protected:
    void SetUp() override {
        const char* choice = std::getenv("VORN_TEST_POWERSHELL");
        if (!choice || std::string_view(choice) != "engine") GTEST_SKIP() << "needs the engine stand-in";
    }
};

TEST_F(EngineHost, EveryScriptOfTheTableAnswersAsFromTheCommandLine) {
    const std::vector<std::string> table = {
        "exit 3",
        "throw 'the step failed'",
        "Write-Error x; 'ok'",
        "'first'; Get-Item -LiteralPath '/nonexistent/vorn' -ErrorAction SilentlyContinue",
        "Get-Item -LiteralPath '/nonexistent/vorn' -ErrorAction SilentlyContinue | Remove-Item -ErrorAction SilentlyContinue",
        "Write-Error 'last'",
        "if ($true) { 'unclosed'",
        "1..20000 | ForEach-Object { 'line ' + $_ + ' ' + ('x' * 40) }",
        "'C:\\Users\\José\\Tools ''quoted'' € ü'",
        "Write-Warning 'the firewall is slow'; 'done'",
        "& { exit 4 }",
        "$names=@('claude'); $ErrorActionPreference='Stop'; $names.Count",
        "\"[$names] [$ErrorActionPreference]\"",
    };
    std::vector<CommandResult> alone;
    for (const std::string& script : table) alone.push_back(command_line(script));

    start_powershell_hosts();
    for (std::size_t i = 0; i < table.size(); ++i) {
        const CommandResult hosted = _powershell(table[i]);
        EXPECT_EQ(hosted.ok, alone[i].ok) << table[i];
        EXPECT_EQ(hosted.out, alone[i].out) << table[i];
        EXPECT_EQ(hosted.err, alone[i].err) << table[i];
    }
    // Scripts of the urgent lane share its two processes.
    std::set<std::string> pids;
    for (int i = 0; i < 6; ++i) pids.insert(_powershell("$PID").out);
    EXPECT_EQ(alone[7].out.size() > 1000000, true) << "a megabyte of output";
    EXPECT_EQ(alone[12].out, "[] [Continue]") << "nothing of a script reaches the next";
    EXPECT_LE(pids.size(), 2u);
}

}  // namespace
}  // namespace vorn
