// Local model servers against the stand-in powershell.exe: which processes are found, the exact
// scripts sent, and what is left running.

#include "local_ai.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runner.h"
#include "script_values.h"
#include "sim_machine.h"

namespace vorn::local_ai {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using Strings = std::vector<std::string>;

// Compared character for character with the script sent, so a change to the name list or the
// wording must be made here too. The match is on the whole lowered name. Select-Object -Unique
// does respect case, so two spellings of one name come back as two lines and the caller has to
// fold them.
const std::string DISCOVERY =
    "$names=@('anythingllm','gpt4all','jan','koboldcpp','llama','llama-server','lmstudio',"
    "'ollama','text-generation-webui'); Get-Process -ErrorAction SilentlyContinue | "
    "Where-Object { $names -contains $_.ProcessName.ToLower() } | Select-Object -ExpandProperty "
    "ProcessName -Unique | ForEach-Object { " + ps_escaped("$_") + " }";

// Each name has its own try block, so one failure does not keep the later names from being
// stopped. -ErrorAction Stop is what makes a failed Stop-Process reach the catch. Each name gives
// one line, "stopped|name" or "failed|name|message".
std::string stop(const Strings& names) {
    return "$names=" + ps_list(names) +
           "; foreach ($name in $names) { try { Stop-Process -Name $name -Force -ErrorAction Stop; "
           "'stopped|' + " + ps_escaped("$name") + " } catch { 'failed|' + " + ps_escaped("$name") + " + '|' + " +
           ps_escaped("$_.Exception.Message") + " } }";
}

class LocalAi : public testing::Test {
  protected:
    // Takes image names with ".exe"; the scripts and reports use the process name without it. A
    // repeated image becomes a second process.
    void run(const Strings& images) const {
        for (const auto& image : images) machine_.state().add_process(image, "C:\\bin\\" + image);
    }

    // Image names in the order the store holds them, so the tests can compare survivors as a list.
    Strings running() const {
        Strings names;
        for (const auto& process : machine_.state().machine().processes) {
            names.push_back(process.name);
        }
        return names;
    }

    // GoogleTest builds a new fixture for each test, so the script log and the process list hold
    // only what that test caused.
    test::SimMachine machine_;
};

// Two of the three images contain a listed name without being equal to it, which shows that the
// match is not by prefix. With nothing found, no stop script is sent.
TEST_F(LocalAi, NothingRunningMeansOneDiscoveryAndAnEmptySuccess) {
    run({"llama-cli.exe", "chrome.exe", "ollama-helper.exe"});

    const LocalAiReport report = stop_local_ai();

    EXPECT_TRUE(report.ok);
    EXPECT_THAT(report.stopped, IsEmpty());
    EXPECT_THAT(report.errors, IsEmpty());
    EXPECT_THAT(machine_.scripts(), ElementsAre(DISCOVERY));
    EXPECT_EQ(running(), (Strings{"llama-cli.exe", "chrome.exe", "ollama-helper.exe"}));
}

// Two Ollama.exe processes give one entry. Names keep the case the system reports and the order in
// which they were first seen.
TEST_F(LocalAi, DiscoveryReportsNamesInTheSystemsOwnCase) {
    run({"Ollama.exe", "chrome.exe", "LMStudio.exe", "Ollama.exe"});

    const DiscoveryReport report = discover_local_ai(SWEEP_BUDGET);

    EXPECT_TRUE(report.ok);
    EXPECT_EQ(report.processes, (Strings{"Ollama", "LMStudio"}));
    EXPECT_EQ(report.error, "");
}

TEST_F(LocalAi, EveryNameIsStoppedInOneRunWhateverTheNumberOfItsProcesses) {
    run({"ollama.exe", "chrome.exe", "ollama.exe", "Jan.exe"});

    const LocalAiReport report = stop_local_ai();

    EXPECT_TRUE(report.ok);
    EXPECT_EQ(report.stopped, (Strings{"ollama", "Jan"}));
    // The stop script gets the names as discovery reported them, each once; Stop-Process -Name
    // ends both ollama processes.
    EXPECT_THAT(machine_.scripts(), ElementsAre(DISCOVERY, stop({"ollama", "Jan"})));
    EXPECT_EQ(running(), (Strings{"chrome.exe"}));
}

// Stop-Process -Name ignores case, so 64 spellings of one name are one name: the cost of a
// sweep does not grow with the spellings the isolated software runs (before: 64 runs).
TEST_F(LocalAi, SpellingsThatDifferOnlyInCaseAreOneName) {
    // Each of the six bits raises one letter: 0 gives "ollama", 1 gives "Ollama", 63 gives
    // "OLLAMA". That makes 2^6 = 64 different spellings.
    Strings images;
    for (unsigned bits = 0; bits < 64; ++bits) {
        std::string name = "ollama";
        for (unsigned i = 0; i < 6; ++i) {
            if (bits & (1u << i)) name[i] = static_cast<char>(name[i] - 'a' + 'A');
        }
        images.push_back(name + ".exe");
    }
    run(images);

    const LocalAiReport report = stop_local_ai();

    EXPECT_TRUE(report.ok);
    // The spelling seen first stands for all the others; here that is the one from bits = 0.
    EXPECT_EQ(report.stopped, (Strings{"ollama"}));
    EXPECT_EQ(machine_.scripts().size(), 2u) << "one discovery, one stop";
    EXPECT_THAT(running(), IsEmpty());
}

// A run that hangs costs the sweep its budget, not the minute of a run, and every name it did
// not get to is an error.
TEST_F(LocalAi, HungStopEndsWithinTheSweepBudget) {
    ::setenv("VORN_SWEEP_BUDGET_SECONDS", "1", 1);
    run({"ollama.exe", "Jan.exe"});
    // The fault goes by the script's text. The discovery script does not contain "Stop-Process",
    // so it still answers and only the stop hangs.
    machine_.state().update([](sim::Machine& m) { m.faults.hang = {"Stop-Process"}; });

    const auto started = std::chrono::steady_clock::now();
    const LocalAiReport report = stop_local_ai();
    const auto took = std::chrono::steady_clock::now() - started;
    ::unsetenv("VORN_SWEEP_BUDGET_SECONDS");

    // The budget is 1 s; the rest is slack for starting and ending the runs on a slow machine.
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_FALSE(report.ok);
    EXPECT_THAT(report.stopped, IsEmpty());
    // One error per name: the hung run confirmed neither of them, so neither may count as stopped.
    ASSERT_EQ(report.errors.size(), 2u);
    EXPECT_THAT(report.errors[0].second, testing::HasSubstr("did not finish within"));
}

// The process disappears between discovery and stop. That makes the report not ok even though
// nothing is left running, and gpt4all, which comes later in the same script, is still stopped.
TEST_F(LocalAi, ProcessGoneBeforeItsStopLandsInErrorsAndTheOthersAreStopped) {
    run({"koboldcpp.exe", "gpt4all.exe"});
    machine_.state().update([](sim::Machine& m) { m.faults.vanish_on_stop = {"koboldcpp"}; });

    const LocalAiReport report = enforce_local_ai_block();

    EXPECT_FALSE(report.ok);
    EXPECT_EQ(report.stopped, (Strings{"gpt4all"}));
    ASSERT_EQ(report.errors.size(), 1u);
    EXPECT_EQ(report.errors[0].first, "koboldcpp");
    EXPECT_THAT(report.errors[0].second,
                testing::HasSubstr("Cannot find a process with the name \"koboldcpp\""));
    EXPECT_THAT(running(), IsEmpty());
}

// Only DiscoveryReport carries the error text. The two callers turn the same failure into ok =
// false with both lists empty, so a caller must look at ok and not at errors.
TEST_F(LocalAi, FailedDiscoveryStopsNothingAndPassesNoErrorTextOn) {
    run({"ollama.exe"});
    machine_.state().update([](sim::Machine& m) {
        m.faults.fail = {{"Get-Process", 1, "", "Access is denied."}};
    });

    const DiscoveryReport discovery = discover_local_ai(SWEEP_BUDGET);
    EXPECT_FALSE(discovery.ok);
    EXPECT_THAT(discovery.processes, IsEmpty());
    EXPECT_EQ(discovery.error, "Access is denied.");

    for (const LocalAiReport& report : {stop_local_ai(), enforce_local_ai_block()}) {
        EXPECT_FALSE(report.ok);
        EXPECT_THAT(report.stopped, IsEmpty());
        EXPECT_THAT(report.errors, IsEmpty());
    }
    // One discovery from each of the three calls and no stop script: without a list of names
    // nothing is stopped on a guess.
    EXPECT_THAT(machine_.scripts(), ElementsAre(DISCOVERY, DISCOVERY, DISCOVERY));
    EXPECT_EQ(running(), (Strings{"ollama.exe"}));
}

// A name that cannot be read back (half a surrogate pair, which no UTF-8 text holds) is an
// error of its own; the names that can be read are stopped.
TEST_F(LocalAi, UnreadableNameIsAnErrorOfItsOwn) {
    // The faked discovery succeeds with exit code 0 and returns two lines. The first decodes to
    // ollama; the second starts with a high surrogate that no low surrogate follows.
    run({"ollama.exe"});
    machine_.state().update([](sim::Machine& m) {
        m.faults.fail = {{"Get-Process", 0, "\\u006f\\u006c\\u006c\\u0061\\u006d\\u0061\r\n\\ud800\\u006a\r\n", ""}};
    });

    const LocalAiReport report = stop_local_ai();

    EXPECT_FALSE(report.ok);
    EXPECT_EQ(report.stopped, (Strings{"ollama"}));
    ASSERT_EQ(report.errors.size(), 1u);
    // The error carries the line still in its escaped form, as there is no decoded name to show.
    EXPECT_EQ(report.errors[0], std::make_pair(std::string("\\ud800\\u006a"), std::string(UNREADABLE_NAME)));
    EXPECT_THAT(running(), IsEmpty());
}

// A script that fails gives a report with ok = false, but a PowerShell that cannot be started
// throws, so callers need to handle both.
TEST_F(LocalAi, PowerShellThatCannotStartReachesTheCaller) {
    machine_.remove_powershell();
    EXPECT_THROW(discover_local_ai(SWEEP_BUDGET), PowerShellError);
    EXPECT_THROW(enforce_local_ai_block(), PowerShellError);
}

}  // namespace
}  // namespace vorn::local_ai
