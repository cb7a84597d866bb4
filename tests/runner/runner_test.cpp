/*
 * Drives the PowerShell runner end to end, from quoting values into a script to the decoded
 * result. One group of tests runs against a simulated machine that records invocations and keeps a
 * rule store, so both the call and its effect can be compared. The other puts a child program in
 * the place of powershell.exe to produce exact bytes. Success follows the exit code alone, and
 * both output texts are returned either way.
 */
#include "runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "script_values.h"
#include "sim_fixture.h"

namespace vorn {
namespace {

using test::SimMachineTest;
using test::TempDir;

// The script follows as the sixth and last argument, as one string.
const std::vector<std::string> PREFIX_ARGS = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy",
                                              "Bypass", "-Command"};

std::string _program_rule(const std::string& name, const std::string& path) {
    return "New-NetFirewallRule -DisplayName '" + name + "' -Direction Outbound -Program " +
           ps_quote(path) + " -Action Block -Profile Any | Out-Null";
}

// Most tests run this with no matching rule in the store; SilentlyContinue keeps that from being
// an error.
const std::string REMOVE_PROGRAM_RULES =
    "Get-NetFirewallRule -DisplayName 'VORN - AI BLOCK - *' -ErrorAction SilentlyContinue | "
    "Remove-NetFirewallRule -ErrorAction SilentlyContinue";

TEST(PsQuote, DoublesEveryKindOfSingleQuoteAndNothingElse) {
    EXPECT_EQ(ps_quote("C:\\Users' Tools\\a.exe"), "'C:\\Users'' Tools\\a.exe'");
    // PowerShell takes these four typographic marks as single quotes too, so one left undoubled
    // would end the string early. Each is doubled as itself, not turned into an ASCII quote.
    EXPECT_EQ(ps_quote("\u2018\u2019\u201A\u201B"),
              "'\u2018\u2018\u2019\u2019\u201A\u201A\u201B\u201B'");
    // Inside single quotes the dollar sign, the backtick and double quotes are plain text and must
    // stay as they are.
    EXPECT_EQ(ps_quote("$env:x \"`n\u201C"), "'$env:x \"`n\u201C'");
    EXPECT_EQ(ps_quote(""), "''");
    EXPECT_EQ(ps_list({}), "@()");
    // List items follow the same quoting rule, so o'llama becomes 'o''llama'.
    EXPECT_EQ(ps_list({"claude", "o'llama"}), "@('claude','o''llama')");
}

using PowerShellRunner = SimMachineTest;

TEST_F(PowerShellRunner, SendsExactlySixArgumentsAndQuotedPathsArriveUnchanged) {
    const std::vector<std::string> paths = {"C:\\Users' Tools\\a.exe",
                                            "C:\\Users\\\u2018x\u2019\\b.exe",
                                            "C:\\Program Files\\\u201Ay\u201B\\c.exe",
                                            "C:\\''\\d.exe", "C:\\Zo\u00EB \u6771\u4EAC\\e.exe"};
    for (std::size_t i = 0; i < paths.size(); ++i) {
        CommandResult result =
            _powershell(_program_rule("VORN - AI BLOCK - 00" + std::to_string(i + 1), paths[i]));
        EXPECT_TRUE(result.ok) << paths[i] << ": " << result.err;
    }
    std::vector<std::string> stored;
    // Read back from the rule store, so the paths have been through quoting, the command line and
    // the parsing of the script. A rule without a program shows as an empty string and fails the
    // comparison.
    for (const auto& rule : machine_.machine().rules) stored.push_back(rule.program.value_or(""));
    EXPECT_EQ(stored, paths);

    auto runs = machine_.invocations();
    ASSERT_EQ(runs.size(), paths.size());
    std::vector<std::string> expected = PREFIX_ARGS;
    expected.push_back(_program_rule("VORN - AI BLOCK - 001", paths[0]));
    EXPECT_EQ(runs[0].args, expected);
    EXPECT_EQ(runs[0].script, _program_rule("VORN - AI BLOCK - 001", paths[0]));
}

// The stand-in writes in code page 850 whatever the script sets, as Windows PowerShell 5.1 does
// when redirected (tests/tools/machine_test.cpp): a path inside that page (é) and one outside it
// (東京) come back whole only as escapes.
TEST_F(PowerShellRunner, NonAsciiValuesArriveUnchangedAsEscapes) {
    const std::string path = "C:\\Users\\Jos\u00E9\\AppData\\Local\\\u6771\u4EAC\\claude.exe";
    machine_.update([&](sim::Machine& m) { m.processes.push_back({1000, "claude.exe", path}); });
    const std::string discovery =
        "$names=@('claude'); Get-Process -ErrorAction SilentlyContinue | Where-Object { $names "
        "-contains $_.ProcessName.ToLower() } | ForEach-Object { try { if ($_.Path) { $_.Path } } "
        "catch {} } | Sort-Object -Unique | ForEach-Object { " + ps_escaped("$_") + " }";
    const CommandResult result = _powershell(discovery);
    EXPECT_TRUE(result.ok) << result.err;
    // The output holds escapes, not the path itself; read_escaped_lines turns them back before the
    // comparison.
    EXPECT_EQ(read_escaped_lines(result.out).values, std::vector<std::string>{path});
}

TEST_F(PowerShellRunner, WarningOnStandardErrorWithExitZeroIsSuccess) {
    machine_.update([](sim::Machine& m) {
        m.faults.warn.push_back(
            {"Remove-NetFirewallRule", "WARNING: rule store is busy\r\nretrying"});
    });
    CommandResult result = _powershell(REMOVE_PROGRAM_RULES);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.out, "");
    // The warning is passed on although the run succeeded, with its CR LF turned into LF.
    EXPECT_EQ(result.err, "WARNING: rule store is busy\nretrying");
}

TEST_F(PowerShellRunner, NonZeroExitIsAResultWithTheErrorText) {
    machine_.update([](sim::Machine& m) {
        m.faults.fail.push_back(
            {"Remove-NetFirewallRule", 5, "partial\r\n", "  Access is denied.\r\n"});
    });
    // Both forms must agree here: the raising form throws when PowerShell cannot be started, not
    // when a script fails.
    for (auto run : {_powershell, _powershell_reporting}) {
        CommandResult result = run(REMOVE_PROGRAM_RULES);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.out, "partial");
        // White space goes at both ends, the two leading blanks as well as the line end.
        EXPECT_EQ(result.err, "Access is denied.");
    }
}

TEST_F(PowerShellRunner, RunsFromManyThreadsAtOnce) {
    // Keeps the runs going long enough to overlap.
    machine_.update([](sim::Machine& m) { m.faults.delay_ms = 100; });
    std::vector<std::thread> threads;
    // Sized before the threads start, so each writes to an element of its own and none moves; that
    // is why no lock is needed.
    std::vector<CommandResult> results(8);
    for (std::size_t i = 0; i < results.size(); ++i) {
        // The index is captured by value because the loop changes it while the threads run.
        threads.emplace_back([&results, i] {
            results[i] = _powershell(_program_rule("VORN - AI BLOCK - " + std::to_string(100 + i),
                                                   "C:\\app" + std::to_string(i) + ".exe"));
        });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& result : results) EXPECT_TRUE(result.ok) << result.err;
    // Every read-modify-write of the rule store survived the others.
    EXPECT_EQ(machine_.machine().rules.size(), results.size());
    // One invocation per thread also shows that no run was repeated.
    EXPECT_EQ(machine_.invocations().size(), results.size());
}

TEST_F(PowerShellRunner, AHungRunIsKilledAtItsLimitAndReportedAsFailed) {
    // Ten minutes, so only the 1 s limit can end the run within the 10 s allowed below.
    machine_.update([](sim::Machine& m) { m.faults.delay_ms = 600000; });
    const auto began = std::chrono::steady_clock::now();
    const CommandResult hung = _powershell_within(REMOVE_PROGRAM_RULES, std::chrono::seconds(1));
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
    EXPECT_FALSE(hung.ok);
    EXPECT_EQ(hung.out, "");
    EXPECT_EQ(hung.err, "PowerShell did not finish within 1 s and was stopped.");

    // Nothing of the killed run holds a slot or the machine.
    machine_.update([](sim::Machine& m) { m.faults.delay_ms = 0; });
    EXPECT_TRUE(_powershell_within(REMOVE_PROGRAM_RULES, std::chrono::seconds(30)).ok);
    // The killed run was stopped during its delay and left no invocation, so the one counted is
    // the run that followed.
    EXPECT_EQ(machine_.invocations().size(), 1u) << "the killed run went on";
}

TEST_F(PowerShellRunner, MissingPowerShellFailsTheRaisingFormAndIsReportedByTheOther) {
    TempDir empty;
    // PATH now holds nothing but an empty folder, so powershell.exe cannot be found.
    test::set_env("PATH", empty.path().string());
    CommandResult result = _powershell_reporting(REMOVE_PROGRAM_RULES);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("powershell.exe"), std::string::npos) << result.err;
    EXPECT_THROW(_powershell(REMOVE_PROGRAM_RULES), PowerShellError);
}

// A powershell.exe that prints whatever a test asks for (tests/runner/test_child.cpp).
class MisbehavingPowerShell : public ::testing::Test {
  protected:
    // Links the child program under the name powershell.exe and makes that folder the whole PATH,
    // so the runner starts it unawares. The script text then serves as the child's instructions,
    // such as "out" with hex bytes or "exit" with a code.
    void SetUp() override {
        std::filesystem::create_symlink(
            std::filesystem::path(VORN_TEST_CHILD_DIR) / VORN_TEST_CHILD,
            folder_.path() / "powershell.exe");
        test::set_env("PATH", folder_.path().string());
    }
    TempDir folder_;
};

struct DecodeCase {
    const char* name;
    std::string out_hex;
    std::string decoded;
    friend void PrintTo(const DecodeCase& row, std::ostream* os) { *os << row.name; }
};

class OutputDecoding : public MisbehavingPowerShell,
                       public ::testing::WithParamInterface<DecodeCase> {};

TEST_P(OutputDecoding, DecodesNormalisesLineEndsAndTrims) {
    const auto& param = GetParam();
    // The same bytes go to both streams, so one row checks that they are decoded alike.
    CommandResult result = _powershell("out " + param.out_hex + " err " + param.out_hex);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.out, param.decoded);
    EXPECT_EQ(result.err, param.decoded);
}

// Replacement follows the UTF-8 rules for broken input. The cut-off sequence e6 9d is a valid
// beginning and gives one U+FFFD, while in ed a0 80 the second byte may not follow the first, so
// each of the three bytes gives its own. A lone CR counts as a line end, as in "b\rc", which
// becomes "b\nc".
INSTANTIATE_TEST_SUITE_P(
    Cases, OutputDecoding,
    ::testing::Values(DecodeCase{"crlf_and_lone_cr", "20610d0a620d630d0a0d0a", "a\nb\nc"},
                      DecodeCase{"inner_blank_lines_kept", "610d0a0d0a62", "a\n\nb"},
                      DecodeCase{"leading_and_trailing_white_space", "090a2061200d0a09", "a"},
                      DecodeCase{"utf8_kept", "5a6fc3abe69db1", "Zo\u00EB\u6771"},
                      DecodeCase{"invalid_bytes_replaced", "61ff62c0af63", "a\uFFFDb\uFFFD\uFFFDc"},
                      DecodeCase{"truncated_sequence_is_one_replacement", "61e69d62", "a\uFFFDb"},
                      DecodeCase{"surrogate_replaced", "eda080", "\uFFFD\uFFFD\uFFFD"}),
    [](const auto& row) { return std::string(row.param.name); });

// The exit code of 1 shows that a failed run keeps its full output too.
TEST_F(MisbehavingPowerShell, ReadsMegabytesOnBothStreams) {
    CommandResult result = _powershell("flood 6000000 exit 1");
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.out.size(), 6000000u);
    EXPECT_EQ(result.err.size(), 6000000u);
}

}  // namespace
}  // namespace vorn
