// The resident hosts against the strict stand-in in host mode: one process start for many
// scripts with the results a process per script gives, a hung script killed and its host
// replaced, every other host fault ending in the one-process runner, lanes that keep urgent
// runs clear of background work, and recycling.
#include "powershell_hosts.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "runner.h"
#include "script_values.h"
#include "sim_fixture.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using test::SimMachineTest;

// Prints one line per rule, display name and program joined by '|'. Both values go through
// ps_escaped, so names outside the console's code page survive the output.
const std::string LIST_RULES =
    "Get-NetFirewallRule -DisplayName 'VORN - AI BLOCK - *' -ErrorAction SilentlyContinue | "
    "ForEach-Object { " + ps_escaped("$_.DisplayName") + " + '|' + " +
    ps_escaped("($_ | Get-NetFirewallApplicationFilter).Program") + " }";

// The offset of 100 keeps the number at three digits for n from 0 to 899: n = 1 gives 'VORN - AI
// BLOCK - 101', which the wildcard of LIST_RULES matches.
std::string program_rule(int n, const std::string& path) {
    return "New-NetFirewallRule -DisplayName 'VORN - AI BLOCK - " + std::to_string(100 + n) +
           "' -Direction Outbound -Program " + ps_quote(path) + " -Action Block -Profile Any | Out-Null";
}

// With -ErrorAction Stop a missing process ends the script with an error, so the same stop run
// twice covers both success and failure.
std::string stop(const std::string& name) { return "Stop-Process -Name " + ps_quote(name) + " -Force -ErrorAction Stop"; }

// Polls every 20 ms. The condition is tested before the deadline, so it gets at least one try even
// with a limit of zero, and the wait may overrun the limit by one sleep and one test.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The other settings keep their defaults; tests that need different ones change the copy they get.
HostSettings quick_settings() {
    HostSettings settings{"powershell.exe"};
    settings.hello_limit = 5s;
    return settings;
}

// What the runner makes of a host's answer, for the stand-in's plain output: CR LF ends, trimmed.
CommandResult decoded(const HostRun& run) {
    // Copies, because the loop below edits the text in place and the run is const. For example
    // "a\r\nb\r\n" ends as "a\nb".
    std::string out = run.out, err = run.err;
    for (std::string* text : {&out, &err}) {
        std::erase(*text, '\r');
        while (!text->empty() && text->back() == '\n') text->pop_back();
    }
    // A run stopped at its limit counts as failed whatever exit code it carries.
    return CommandResult{run.exit_code == 0 && !run.timed_out, out, err};
}

class PowerShellHostsTest : public SimMachineTest {
protected:
    // Counts processes, not scripts: a host adds one when it starts and a script run in a process
    // of its own adds one, while scripts answered inside a host are left out.
    std::size_t starts() const {
        const auto runs = machine_.invocations();
        return static_cast<std::size_t>(std::count_if(runs.begin(), runs.end(), [](const auto& run) { return !run.in_host; }));
    }
};

TEST_F(PowerShellHostsTest, ManyScriptsTakeOneStartAndAnswerAsAProcessOfTheirOwnWould) {
    machine_.add_process("ollama.exe", "C:\\ollama\\ollama.exe");
    // Gives the script that holds "José" text on standard error, so the comparison of err below
    // has something to compare.
    machine_.update([](sim::Machine& m) { m.faults.warn.push_back({"José", "WARNING: slow firewall"}); });
    // What a process per script gives, first: the one-process runner is the reference.
    const std::vector<std::string> scripts = {program_rule(1, "C:\\Users\\José\\tool.exe"), LIST_RULES, stop("ollama"),
                                              stop("ollama")};
    std::vector<CommandResult> expected;
    for (const auto& script : scripts) expected.push_back(_powershell(script));
    // The reference runs added a rule and stopped ollama. The machine is set up afresh so the
    // hosted scripts meet the same state and must give the same answers.
    machine_.init();
    machine_.add_process("ollama.exe", "C:\\ollama\\ollama.exe");
    machine_.update([](sim::Machine& m) {
        m.faults.warn.push_back({"José", "WARNING: slow firewall"});
        // Set only now, so the reference runs do not pay for it; it is what the time check below
        // measures.
        m.faults.delay_ms = 300;
    });

    PowerShellHosts hosts(quick_settings());
    const auto began = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < scripts.size(); ++i) {
        const auto run = hosts.run(scripts[i], 10s, PowerShellLane::urgent);
        // An empty result would mean the hosts declined the script, so the answer may not be read
        // before this check.
        ASSERT_TRUE(run) << scripts[i];
        const CommandResult got = decoded(*run);
        EXPECT_EQ(got.ok, expected[i].ok) << scripts[i];
        EXPECT_EQ(got.out, expected[i].out) << scripts[i];
        EXPECT_EQ(got.err, expected[i].err) << scripts[i];
    }
    // A process per script would spend 4 x 300 ms = 1200 ms on starts alone, twice this bound.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 300ms + 300ms) << "the start delay is paid once";
    // Two urgent hosts and one background host, although every script here went to the urgent
    // lane.
    EXPECT_EQ(hosts.hosts_started(), 3u);
    const auto runs = machine_.invocations();
    EXPECT_EQ(std::count_if(runs.begin(), runs.end(), [](const auto& run) { return run.in_host; }), 4);
    EXPECT_FALSE(hosts.fallen_back());
}

TEST_F(PowerShellHostsTest, AHungScriptIsStoppedAtItsLimitAndItsHostReplaced) {
    // Hangs scripts that contain this text. LIST_RULES only gets rules, so the runs after the hung
    // one are not affected.
    machine_.update([](sim::Machine& m) { m.faults.host.hang = "Remove-NetFirewallRule"; });
    PowerShellHosts hosts(quick_settings());
    const std::string hung_script =
        "$names=@('x'); Get-NetFirewallRule -DisplayName 'VORN - AI BLOCK - *' -ErrorAction SilentlyContinue | "
        "Where-Object { $names -contains $_.DisplayName } | Remove-NetFirewallRule -ErrorAction SilentlyContinue";
    const auto began = std::chrono::steady_clock::now();
    const auto hung = hosts.run(hung_script, 500ms, PowerShellLane::urgent);
    // A timeout still yields a result, with timed_out set; an empty one is kept for faults, where
    // the caller has to run the script itself.
    ASSERT_TRUE(hung);
    EXPECT_TRUE(hung->timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
    EXPECT_FALSE(hosts.fallen_back()) << "a time limit is no fault of the protocol";
    // Several runs in a row, so that the lane is used beyond the one host that was not killed.
    for (int i = 0; i < 4; ++i) {
        const auto next = hosts.run(LIST_RULES, 10s, PowerShellLane::urgent);
        ASSERT_TRUE(next);
        EXPECT_EQ(next->exit_code, 0);
    }
    // Three hosts at the start plus one replacement; a higher count would mean hosts were
    // restarted without need.
    EXPECT_EQ(hosts.hosts_started(), 4u) << "the killed host was replaced once";
}

struct FaultCase {
    const char* name;
    std::function<void(sim::Machine&)> fault;
    const char* reason;  // part of what the listener is told
};

void PrintTo(const FaultCase& fault, std::ostream* out) { *out << fault.name; }

// Takes the simulated machine from the fixture and the fault from the parameter, so each row runs
// on a machine of its own.
class HostFaults : public PowerShellHostsTest, public testing::WithParamInterface<FaultCase> {};

TEST_P(HostFaults, FallBackAtOnceForThatScriptAndTheRestAndAreToldOnce) {
    // Set before the hosts exist, because some rows spoil the greeting at start and not a later
    // script.
    machine_.update(GetParam().fault);
    PowerShellHosts hosts(quick_settings());
    std::mutex mutex;
    std::vector<std::string> told;
    // The listener is called from a host's thread while the test reads the list, hence the mutex
    // around both.
    hosts.set_fault_listener([&](const std::string& reason) {
        std::lock_guard lock(mutex);
        told.push_back(reason);
    });
    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(hosts.run(LIST_RULES, 10s, PowerShellLane::urgent)) << "the caller runs it itself";
    // The first fault came from an urgent run, yet the background lane declines too: falling back
    // covers the whole object, not one lane.
    EXPECT_FALSE(hosts.run(LIST_RULES, 10s, PowerShellLane::background));
    // Well under both the 5 s hello limit and the 10 s script limit, so a fault must be noticed as
    // it happens and not by waiting a limit out.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
    EXPECT_TRUE(hosts.fallen_back());
    // The host that failed tells on its own thread, maybe after the run came back.
    EXPECT_TRUE(eventually([&] { std::lock_guard lock(mutex); return !told.empty(); }, 5s));
    // Leaves time for a second report to arrive; without the pause the count of one could pass too
    // early.
    std::this_thread::sleep_for(200ms);
    std::lock_guard lock(mutex);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].find(GetParam().reason), std::string::npos) << told[0];
    EXPECT_TRUE(hosts.host_pids().empty()) << "no host stays up";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostFaults,
    testing::Values(FaultCase{"dies_mid_answer", [](sim::Machine& m) { m.faults.host.die = "Get-NetFirewallRule"; }, "ended"},
                    FaultCase{"bad_frame", [](sim::Machine& m) { m.faults.host.bad_frame = ""; }, "without its mark"},
                    FaultCase{"refuses_hello", [](sim::Machine& m) { m.faults.host.refuse_hello = true; }, "did not come up"},
                    FaultCase{"constrained_language",
                              [](sim::Machine& m) { m.faults.host.language = "ConstrainedLanguage"; },
                              "lang=ConstrainedLanguage"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(PowerShellHostsTest, AnUrgentRunNeverWaitsBehindTheBackgroundLane) {
    // The whole list script is the trigger, so the stop scripts of the urgent lane do not hang.
    machine_.update([](sim::Machine& m) { m.faults.host.hang = LIST_RULES; });
    PowerShellHosts hosts(quick_settings());
    auto background = std::async(std::launch::async, [&] { return hosts.run(LIST_RULES, 3s, PowerShellLane::background); });
    std::this_thread::sleep_for(300ms);  // the background host is now stuck in its script
    const auto began = std::chrono::steady_clock::now();
    // Only the presence of an answer counts here: no process named "nothing" was added, so the
    // script's own outcome is beside the point.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(hosts.run(stop("nothing"), 10s, PowerShellLane::urgent));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
    // Confirms that the background host really was stuck during the urgent runs; otherwise the
    // time check above would prove nothing.
    EXPECT_TRUE(background.get()->timed_out);
}

TEST_F(PowerShellHostsTest, HostsAreRecycledAfterTheirNumberOfScripts) {
    HostSettings settings = quick_settings();
    settings.urgent_hosts = 1;
    settings.recycle_scripts = 2;
    PowerShellHosts hosts(settings);
    std::vector<long> pids;
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(hosts.run(LIST_RULES, 10s, PowerShellLane::urgent));
        std::vector<long> up = hosts.host_pids();
        pids.insert(pids.end(), up.begin(), up.end());
    }
    // One urgent and one background host at first. Scripts 1 and 2 use up the first urgent host, 3
    // and 4 the second, and script 5 needs a third: 3 + 1 = 4.
    EXPECT_EQ(hosts.hosts_started(), 2u + 2u) << "the urgent host was replaced after scripts 2 and 4";
    EXPECT_FALSE(hosts.fallen_back());
}

TEST_F(PowerShellHostsTest, AWedgedIdleHostFailsItsPing) {
    HostSettings settings = quick_settings();
    settings.ping_period = 200ms;
    settings.ping_limit = 200ms;
    PowerShellHosts hosts(settings);
    // Makes sure a host is up and has answered before the processes are frozen.
    ASSERT_TRUE(hosts.run(LIST_RULES, 10s, PowerShellLane::urgent));
    // A stopped process stays alive with its pipes open, so no end of stream gives it away; only
    // the unanswered ping does.
    for (long pid : hosts.host_pids()) ::kill(static_cast<pid_t>(pid), SIGSTOP);
    EXPECT_TRUE(eventually([&] { return hosts.fallen_back(); }, 5s));
    EXPECT_FALSE(hosts.run(LIST_RULES, 10s, PowerShellLane::urgent));
}

// Through the runner, as the service uses it: the hosts take every run, and a host that dies
// in the middle of a script leaves that script and the rest to a process of their own.
TEST_F(PowerShellHostsTest, TheRunnerFallsBackToAProcessPerScriptWhenAHostDies) {
    start_powershell_hosts();
    std::atomic<int> told{0};
    set_powershell_host_fault_listener([&](const std::string&) { ++told; });
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(_powershell(program_rule(i, "C:\\t" + std::to_string(i) + ".exe")).ok);
    // Waits because the three runs can be answered before the last host has started.
    EXPECT_TRUE(eventually([&] { return starts() == 3u; }, 10s)) << "three hosts, no process per script";
    // Changed while the hosts are up, and tied to the path of the next script, so the three
    // earlier rules are not touched.
    machine_.update([](sim::Machine& m) { m.faults.host.die = "t3.exe"; });
    EXPECT_TRUE(_powershell(program_rule(3, "C:\\t3.exe")).ok);
    EXPECT_TRUE(_powershell(program_rule(4, "C:\\t4.exe")).ok);
    EXPECT_EQ(told, 1);
    // The t3 script is run again after its host died, and t4 goes straight to its own process. No
    // replacement host is started, which would make it six.
    EXPECT_EQ(starts(), 3u + 2u) << "both runs after the fault had a process of their own";
    const auto rules = machine_.machine().rules;
    // At least five and not exactly five: the host may have stored the t3 rule before it died, and
    // the second run then adds it again.
    EXPECT_GE(rules.size(), 5u) << "the rule of the dying host's script was made again or before";
    // The listener holds a reference to the local counter, so it must be gone before the test
    // returns.
    set_powershell_host_fault_listener(nullptr);
}

}  // namespace
}  // namespace vorn
