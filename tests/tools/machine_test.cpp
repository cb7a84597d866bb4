/*
 * Runs PowerShell command lines against a simulated Windows machine and checks what they print,
 * whether they succeed and what they leave behind. Small builder functions compose the script
 * text, so that a test varies only names, prefixes or addresses. A test first seeds processes,
 * rules or faults through machine_.update, then runs a script in a separate powershell.exe
 * process, and finally reads the state back through machine_.machine(). The two processes meet
 * only in the state folder named by VORN_SIM_DIR, so the seeding has to come before the run. Later
 * tests cover refused scripts, output encoding, missing or damaged state, and the demo script that
 * seeds a machine.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "process.h"
#include "runner.h"
#include "escaped_output.h"
#include "script_values.h"
#include "text.h"
#include "sim_fixture.h"

namespace vorn {
namespace {

using sim::Machine;
using sim::Process;
using sim::Rule;

// Opens a pipeline and ends in "| ", so the caller must append at least one more stage.
// PowerShell's -contains compares whole elements without case: "CLAUDE" in the list matches
// claude.exe, but "llama" does not match llama-cli.
std::string _get_names(const std::vector<std::string>& names) {
    return "$names=" + ps_list(names) +
           "; Get-Process -ErrorAction SilentlyContinue | Where-Object { $names -contains "
           "$_.ProcessName.ToLower() } | ";
}

// Reading Path can throw or give nothing for a process that may not be inspected; the try and the
// inner if drop that process without failing the script. Sort-Object -Unique compares without
// case, so two spellings of one path become a single line.
const std::string APP_PATHS = "ForEach-Object { try { if ($_.Path) { $_.Path } } catch {} } | Sort-Object -Unique";

// Escaping is the last stage on purpose: sorting and removal of duplicates must work on the real
// paths, not on their escaped form.
std::string _app_discovery(const std::vector<std::string>& names) {
    return _get_names(names) + APP_PATHS + " | ForEach-Object { " + ps_escaped("$_") + " }";
}

// Select-Object -Unique differs from the Sort-Object -Unique used for paths: it compares with case
// and keeps the order of first appearance.
std::string _local_ai_discovery(const std::vector<std::string>& names) {
    return _get_names(names) + "Select-Object -ExpandProperty ProcessName -Unique | ForEach-Object { " +
           ps_escaped("$_") + " }";
}

// Undoes ps_escaped, so expectations can be written as ordinary text.
std::string _plain(std::string_view out) { return test::read_back_escapes(out); }

// With -ErrorAction Stop a name without any process ends the script with an error, which the
// caller sees as a failed result instead of a silent success.
std::string _stop(const std::string& name) {
    return "Stop-Process -Name " + ps_quote(name) + " -Force -ErrorAction Stop";
}

// The prefix goes between the quotes as it is, with the wildcard after it, so it must not contain
// a single quote. SilentlyContinue on both cmdlets makes a removal that matches nothing a success.
std::string _remove(const std::string& prefix) {
    return "Get-NetFirewallRule -DisplayName '" + prefix +
           "*' -ErrorAction SilentlyContinue | Remove-NetFirewallRule -ErrorAction SilentlyContinue";
}

// Writes one blocking rule identified by its name; the display name is only a label that several
// rules may share. An existing rule is changed in place and a missing one is created, so repeating
// the call does not add a second rule.
std::string _address_rule(const std::string& name, const std::string& display,
                          const std::vector<std::string>& addresses) {
    // Both branches share these settings, so an update also restores what was changed since
    // creation, such as a disabled rule. $addresses stays a PowerShell variable here, filled by
    // the first statement of the script.
    const std::string rule =
        " -Direction Outbound -RemoteAddress $addresses -Action Block -Profile Any -Enabled True";
    // Set-NetFirewallRule takes the new label as -NewDisplayName, because its -DisplayName would
    // select rules instead of renaming one.
    return "$addresses=" + ps_list(addresses) + "; if (Get-NetFirewallRule -Name " + ps_quote(name) +
           " -ErrorAction SilentlyContinue) { Set-NetFirewallRule -Name " + ps_quote(name) +
           " -NewDisplayName " + ps_quote(display) + rule + " } else { New-NetFirewallRule -Name " +
           ps_quote(name) + " -DisplayName " + ps_quote(display) + rule + " | Out-Null }";
}

// Keeps by Name rather than DisplayName, since rules can share a display name. An empty list keeps
// nothing, so every rule under the prefix goes; an entry that matches no rule has no effect.
std::string _remove_except(const std::vector<std::string>& keep) {
    return "$keep=" + ps_list(keep) +
           "; Get-NetFirewallRule -DisplayName 'VORN - API BLOCK - *' -ErrorAction SilentlyContinue | "
           "Where-Object { $keep -notcontains $_.Name } | Remove-NetFirewallRule -ErrorAction SilentlyContinue";
}

// The @() around the pipeline and -InputObject keep the result a JSON array even for one rule or
// none; piping $rules would unroll it. RemoteAddress gets its own @() for the same reason. The
// [string] casts give words such as "True" and "Outbound" where the enum values would otherwise be
// written as numbers.
const std::string LISTING =
    "$rules=@(Get-NetFirewallRule -DisplayName 'VORN - API BLOCK - *' -ErrorAction "
    "SilentlyContinue | ForEach-Object { [pscustomobject]@{ Name=$_.Name; "
    "DisplayName=$_.DisplayName; Enabled=[string]$_.Enabled; Direction=[string]$_.Direction; "
    "Action=[string]$_.Action; Profile=[string]$_.Profile; RemoteAddress=@(($_ | "
    "Get-NetFirewallAddressFilter).RemoteAddress) } }); ConvertTo-Json -InputObject $rules "
    "-Depth 3 -Compress";

class SimulatedMachine : public test::SimMachineTest {
  protected:
    // Replaces the whole process table; nothing from an earlier call remains.
    void processes(std::vector<Process> table) {
        machine_.update([&](Machine& m) { m.processes = table; });
    }
    // Reads the state afresh on each call, so it shows what the separate powershell.exe process
    // changed. These names keep their ".exe", unlike PowerShell's ProcessName.
    std::vector<std::string> image_names() {
        std::vector<std::string> names;
        for (const auto& process : machine_.machine().processes) names.push_back(process.name);
        return names;
    }
};

TEST_F(SimulatedMachine, AppDiscoveryMatchesWithoutCaseSkipsUnreadablePathsAndSortsUnique) {
    processes({{1000, "Claude.exe", "C:\\a\\claude.exe"},
               {1004, "claude.exe", "C:\\A\\CLAUDE.EXE"},  // the same file, other case: dropped
               {1008, "codex.exe", "C:\\B\\codex.exe"},
               {1012, "chatgpt.exe", std::nullopt},  // path not readable
               {1016, "notepad.exe", "C:\\Windows\\notepad.exe"}});
    CommandResult result = _powershell(_app_discovery({"chatgpt", "CLAUDE", "codex"}));
    EXPECT_TRUE(result.ok) << result.err;
    // The order shows a comparison without case: by character code "C:\B" would come before
    // "C:\a", as B is 0x42 and a is 0x61.
    EXPECT_EQ(_plain(result.out), "C:\\a\\claude.exe\nC:\\B\\codex.exe");

    // Nothing is contained in an empty list, so no process passes the filter.
    EXPECT_EQ(_powershell(_app_discovery({})).out, "");
}

TEST_F(SimulatedMachine, LocalAiDiscoveryKeepsFirstSeenOrderAndComparesCase) {
    processes({{1000, "ollama.exe", "C:\\o\\ollama.exe"},
               {1004, "jan.exe", "C:\\j\\jan.exe"},
               {1008, "Ollama.exe", std::nullopt},
               {1012, "ollama.exe", "C:\\o\\ollama.exe"},
               {1016, "llama-cli.exe", "C:\\l\\llama-cli.exe"}});
    CommandResult result = _powershell(_local_ai_discovery({"jan", "llama", "ollama"}));
    EXPECT_TRUE(result.ok) << result.err;
    // "ollama" and "Ollama" differ in case and both stay, while the second "ollama" is dropped.
    // The entry "llama" does not pull in llama-cli, because whole names are compared.
    EXPECT_EQ(_plain(result.out), "ollama\njan\nOllama");
}

TEST_F(SimulatedMachine, StopProcessStopsEveryProcessOfTheNameIgnoringCase) {
    processes({{1000, "ollama.exe", "C:\\o\\ollama.exe"},
               {1004, "Ollama.exe", "C:\\o\\ollama.exe"},
               {1008, "notepad.exe", "C:\\Windows\\notepad.exe"}});
    CommandResult stopped = _powershell(_stop("OLLAMA"));
    EXPECT_TRUE(stopped.ok) << stopped.err;
    EXPECT_EQ(image_names(), std::vector<std::string>{"notepad.exe"});

    // The first call stopped both processes, so the same name now finds none and must fail.
    CommandResult none = _powershell(_stop("ollama"));
    EXPECT_FALSE(none.ok);
    // Only the first line is compared, which leaves out any error details PowerShell prints below
    // the message.
    EXPECT_EQ(none.err.substr(0, none.err.find('\n')),
              "Stop-Process : Cannot find a process with the name \"ollama\". Verify the process "
              "name and call the cmdlet again.");
}

TEST_F(SimulatedMachine, StopProcessFailsForAProcessThatExitsFirst) {
    processes({{1000, "jan.exe", "C:\\j\\jan.exe"}});
    // Simulates the race between discovery and stopping: the process is still listed, but is gone
    // by the time Stop-Process acts on it. The caller gets the same error as for a name that never
    // ran, although the process has ended.
    machine_.update([](Machine& m) { m.faults.vanish_on_stop = {"jan"}; });
    EXPECT_EQ(_plain(_powershell(_local_ai_discovery({"jan"})).out), "jan");
    CommandResult result = _powershell(_stop("jan"));
    EXPECT_FALSE(result.ok);
    EXPECT_NE(result.err.find("Cannot find a process with the name \"jan\""), std::string::npos);
    EXPECT_TRUE(image_names().empty());
}

TEST_F(SimulatedMachine, RuleRemovalTouchesOnlyMatchingNamesAndSucceedsWithNone) {
    machine_.update([](Machine& m) {
        m.rules = {
            Rule{"VORN - AI BLOCK - 001", "Outbound", "Block", "Any", true, "C:\\a.exe", {}, "{a}"},
            Rule{"vorn - api block - IPv4", "Outbound", "Block", "Any", true, {}, {"1.2.3.4"}, "{b}"},
            Rule{"Core Networking - DNS", "Outbound", "Allow", "Any", true, {}, {}, "{c}"}};
    });
    // The seeded rule is spelled "vorn - api block" in lower case, so its removal shows that the
    // display name wildcard ignores case.
    CommandResult removed = _powershell(_remove("VORN - API BLOCK - "));
    EXPECT_TRUE(removed.ok) << removed.err;
    std::vector<std::string> left;
    for (const auto& rule : machine_.machine().rules) left.push_back(rule.display_name);
    EXPECT_EQ(left, (std::vector<std::string>{"VORN - AI BLOCK - 001", "Core Networking - DNS"}));

    // A second removal finds nothing left to match and must still succeed without touching the
    // other two rules.
    EXPECT_TRUE(_powershell(_remove("VORN - API BLOCK - ")).ok);
    EXPECT_EQ(machine_.machine().rules.size(), 2u);
}

TEST_F(SimulatedMachine, ProgramRulesAreListedWithTheirProgramsAndRemovedByName) {
    machine_.update([](Machine& m) {
        m.rules = {
            Rule{"VORN - AI BLOCK - 001", "Outbound", "Block", "Any", true, "C:\\a b\\a.exe", {}},
            Rule{"VORN - API BLOCK - IPv4", "Outbound", "Block", "Any", true, {}, {"1.2.3.4"}},
            Rule{"vorn - ai block - 002", "Outbound", "Block", "Any", true, {}, {}},
            Rule{"VORN - AI BLOCK - 003", "Outbound", "Block", "Any", true, "D:\\c.exe", {}},
            Rule{"VORN - AI BLOCK - 003", "Outbound", "Block", "Any", true, "D:\\d.exe", {}}};
    });
    // Prints one "display name|program" line per rule, each half escaped separately so the
    // separator stays readable. A rule without a program is reported as "Any", as for 002.
    const CommandResult listed = _powershell(
        "Get-NetFirewallRule -DisplayName 'VORN - AI BLOCK - *' -ErrorAction SilentlyContinue | "
        "ForEach-Object { " + ps_escaped("$_.DisplayName") + " + '|' + " +
        ps_escaped("($_ | Get-NetFirewallApplicationFilter).Program") + " }");
    ASSERT_TRUE(listed.ok) << listed.err;
    EXPECT_EQ(_plain(listed.out),
              "VORN - AI BLOCK - 001|C:\\a b\\a.exe\nvorn - ai block - 002|Any\n"
              "VORN - AI BLOCK - 003|D:\\c.exe\nVORN - AI BLOCK - 003|D:\\d.exe");

    // The wildcard limits the candidates to the AI BLOCK rules, then -contains picks exact display
    // names among them. The API rule therefore cannot be removed by this script, whatever names
    // are passed.
    const auto remove_named = [](const std::vector<std::string>& names) {
        return "$names=" + ps_list(names) +
               "; Get-NetFirewallRule -DisplayName 'VORN - AI BLOCK - *' -ErrorAction SilentlyContinue | "
               "Where-Object { $names -contains $_.DisplayName } | Remove-NetFirewallRule -ErrorAction "
               "SilentlyContinue";
    };
    // Every rule of a name goes, names compare without case, and a name not there is no error.
    EXPECT_TRUE(_powershell(remove_named({"VORN - AI BLOCK - 003", "VORN - AI BLOCK - 002",
                                          "VORN - AI BLOCK - 999"}))
                    .ok);
    std::vector<std::string> left;
    for (const auto& rule : machine_.machine().rules) left.push_back(rule.display_name);
    EXPECT_EQ(left, (std::vector<std::string>{"VORN - AI BLOCK - 001", "VORN - API BLOCK - IPv4"}));
    // Here an empty list removes nothing, the reverse of _remove_except, where an empty list
    // removes every match.
    EXPECT_TRUE(_powershell(remove_named({})).ok);
    EXPECT_EQ(machine_.machine().rules.size(), 2u);
}

TEST_F(SimulatedMachine, RunningAiSoftwareListsModelServersAndApplicationPathsInTableOrder) {
    processes({{1, "Ollama.exe", "C:\\ollama\\ollama.exe"},
               {2, "claude.exe", "C:\\Claude\\claude.exe"},
               {3, "claude.exe", std::nullopt},
               {4, "notepad.exe", "C:\\Windows\\notepad.exe"},
               {5, "llama-cli.exe", "C:\\llama\\llama-cli.exe"}});
    // A single pass over the process table serves both lists, so the output follows table order,
    // not list order. Ollama is in both lists and gives a "local" line and then a "path" line; the
    // claude process without a readable path gives none, and llama-cli equals neither list's
    // entries.
    const CommandResult found = _powershell(
        "$names=@('claude','ollama'); $local=@('llama','ollama'); Get-Process -ErrorAction "
        "SilentlyContinue | ForEach-Object { $name = $_.ProcessName.ToLower(); if ($local "
        "-contains $name) { 'local|' + " + ps_escaped("$_.ProcessName") + " }; if ($names -contains $name) { try { if "
        "($_.Path) { 'path|' + " + ps_escaped("$_.Path") + " } } catch {} } }");
    ASSERT_TRUE(found.ok) << found.err;
    EXPECT_EQ(_plain(found.out),
              "local|Ollama\npath|C:\\ollama\\ollama.exe\npath|C:\\Claude\\claude.exe");
}

TEST_F(SimulatedMachine, AddressRuleWriteCreatesOnceThenSetsInPlaceAndNeedsAnAddress) {
    const std::string v6 = "VORN - API BLOCK - IPv6";
    ASSERT_TRUE(_powershell(_address_rule("P1", v6, {"2001:db8::1", "::1"})).ok);
    // A second rule under the same display name is a rule of its own.
    ASSERT_TRUE(_powershell(_address_rule("P2", v6, {"2001:db8::2"})).ok);
    // Disables and renames the first rule behind the script's back, so the next write has
    // something to restore besides the address.
    machine_.update([](Machine& m) {
        m.rules[0].enabled = false;
        m.rules[0].display_name = "renamed";
    });
    // The lower-case "p1" must find rule P1. The rule keeps its original name and gets its label,
    // enabled state and new address, while P2 under the same display name stays as it was.
    CommandResult set = _powershell(_address_rule("p1", v6, {"2001:db8::3"}));
    EXPECT_TRUE(set.ok) << set.err;
    auto rules = machine_.machine().rules;
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0], (Rule{v6, "Outbound", "Block", "Any", true, std::nullopt, {"2001:db8::3"}, "P1"}));
    EXPECT_EQ(rules[1], (Rule{v6, "Outbound", "Block", "Any", true, std::nullopt, {"2001:db8::2"}, "P2"}));

    // P1 exists and takes the Set branch, P3 does not and takes the New branch, so both cmdlets
    // are shown to reject an empty address list.
    for (const char* name : {"P1", "P3"}) {
        CommandResult empty = _powershell(_address_rule(name, v6, {}));
        EXPECT_FALSE(empty.ok);
        EXPECT_NE(empty.err.find("parameter 'RemoteAddress'"), std::string::npos) << empty.err;
    }
    // Compares with the snapshot taken before the loop: the rejected writes neither changed P1 nor
    // created P3.
    EXPECT_EQ(machine_.machine().rules, rules);
}

TEST_F(SimulatedMachine, AddressRuleListingAndRemovalByName) {
    machine_.update([](Machine& m) {
        m.rules = {Rule{"VORN - AI BLOCK - 001", "Outbound", "Block", "Any", true, "C:\\a.exe", {}, "{a}"},
                   Rule{"VORN - API BLOCK - IPv4", "Outbound", "Allow", "Any", false, {}, {"1.2.3.4"}, "P1"},
                   Rule{"VORN - API BLOCK - IPv4", "Outbound", "Block", "Any", true, {}, {}, "{b}"},
                   Rule{"Core Networking - DNS", "Outbound", "Allow", "Any", true, {}, {}, "{c}"}};
    });
    CommandResult listed = _powershell(LISTING);
    EXPECT_TRUE(listed.ok) << listed.err;
    // The listing is compared as raw JSON, including the order of the fields. The rule without
    // addresses reports ["Any"], and the rules outside the API BLOCK prefix are absent.
    EXPECT_EQ(listed.out,
              R"([{"Name":"P1","DisplayName":"VORN - API BLOCK - IPv4","Enabled":"False",)"
              R"("Direction":"Outbound","Action":"Allow","Profile":"Any","RemoteAddress":["1.2.3.4"]},)"
              R"({"Name":"{b}","DisplayName":"VORN - API BLOCK - IPv4","Enabled":"True",)"
              R"("Direction":"Outbound","Action":"Block","Profile":"Any","RemoteAddress":["Any"]}])");

    // "p1" protects P1 despite its case and "{zzz}" matches no rule, so only {b} goes. {a} and {c}
    // survive because their display names lie outside the prefix, not because of the list.
    EXPECT_TRUE(_powershell(_remove_except({"p1", "{zzz}"})).ok);
    std::vector<std::string> left;
    for (const auto& rule : machine_.machine().rules) left.push_back(rule.name);
    EXPECT_EQ(left, (std::vector<std::string>{"{a}", "P1", "{c}"}));

    machine_.update([](Machine& m) { m.rules.clear(); });
    EXPECT_EQ(_powershell(LISTING).out, "[]");
}

TEST_F(SimulatedMachine, RefusesUnsupportedScriptsAndOtherArgumentsLoudly) {
    // Within a PowerShell single-quoted string a quote must be written twice. The one after Users
    // ends the string early and leaves the rest as stray text.
    CommandResult undoubled =
        _powershell("Stop-Process -Name 'Users' Tools' -Force -ErrorAction Stop");
    EXPECT_FALSE(undoubled.ok);
    EXPECT_NE(undoubled.err.find("unsupported script"), std::string::npos) << undoubled.err;

    // Passes the usual options but no script after -Command, so the argument list is one short.
    ProcessOutput five = run_process("powershell.exe", {"-NoProfile", "-NonInteractive",
                                                        "-ExecutionPolicy", "Bypass", "-Command"});
    EXPECT_EQ(five.exit_code, 1);
    EXPECT_NE(five.err.find("expected exactly"), std::string::npos) << five.err;

    // Both refusals are logged, and nothing changed on the machine.
    auto runs = machine_.invocations();
    ASSERT_EQ(runs.size(), 2u);
    // The first run logged the script it refused; the second had no script to log, hence the empty
    // optional.
    EXPECT_TRUE(runs[0].script.has_value());
    EXPECT_FALSE(runs[1].script.has_value());
    EXPECT_TRUE(machine_.machine().rules.empty());
}

// Windows PowerShell 5.1 writes redirected output with the writer its console host made before
// the script ran, in the OEM code page, whatever the script sets: only escaped values come back
// whole. Under Constrained Language Mode the setting itself is refused.
TEST_F(SimulatedMachine, WritesTheOemCodePageWhateverTheScriptSets) {
    // Mixes a character the OEM code page has (é) with one it lacks (東), so a path that comes back
    // whole must have travelled escaped.
    const std::string path = "C:\\Users\\Jos\u00E9\\\u6771\\claude.exe";
    processes({{1000, "claude.exe", path}});
    // A warning is text as PowerShell has it: é is 0x82 in code page 850, which has no 東 at all.
    machine_.update([](Machine& m) { m.faults.warn = {{"claude", "Jos\u00E9 \u6771"}}; });
    // The script asks for UTF-8 output here. Where this is allowed, the expected bytes are the
    // same as without it.
    const std::string prefix = "[Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false); ";
    struct Case {
        const char* name;
        const char* language;
        std::string command;
        int exit_code;
        std::string error;  // what standard error holds
    };
    // In the successful rows the warning arrives as raw code page bytes: é is the single byte
    // 0x82, 東 becomes "?", and the line ends in CR LF. The plain discovery script also succeeds in
    // constrained mode, so its escaping needs nothing that mode refuses; setting a property or
    // calling a static method there fails.
    const std::vector<Case> cases = {
        {"plain", "FullLanguage", _app_discovery({"claude"}), 0, "Jos\x82 ?\r\n"},
        {"after_prefix", "FullLanguage", prefix + _app_discovery({"claude"}), 0, "Jos\x82 ?\r\n"},
        {"constrained", "ConstrainedLanguage", _app_discovery({"claude"}), 0, "Jos\x82 ?\r\n"},
        {"prefix_constrained", "ConstrainedLanguage", prefix + _app_discovery({"claude"}), 1,
         "PropertySetterNotSupportedInConstrainedLanguage"},
        {"static_call_constrained", "ConstrainedLanguage",
         "[Convert]::ToBase64String([Text.Encoding]::UTF8.GetBytes('x'))", 1,
         "MethodInvocationNotSupportedInConstrainedLanguage"},
        {"other_encoding", "FullLanguage",
         "[Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($true); " + _app_discovery({"claude"}), 1,
         "unsupported script"},
    };
    for (const auto& row : cases) {
        // Changes only the language mode, so the process and the warning seeded above hold for
        // each row.
        machine_.update([&](Machine& m) { m.faults.host.language = row.language; });
        const ProcessOutput run = run_process(
            "powershell.exe",
            {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", row.command});
        EXPECT_EQ(run.exit_code, row.exit_code) << row.name << ": " << run.err;
        // A successful row must give back the exact path once unescaped; a failed one must leave
        // standard output empty, with no partial result.
        EXPECT_EQ(run.exit_code == 0 ? _plain(std::string(trim(run.out))) : run.out,
                  run.exit_code == 0 ? path : "")
            << row.name;
        // Successful rows compare standard error byte for byte, as the encoding of the warning is
        // the point. Failed rows look only for the identifying part of the message.
        if (run.exit_code == 0) {
            EXPECT_EQ(run.err, row.error) << row.name;
        } else {
            EXPECT_NE(run.err.find(row.error), std::string::npos) << row.name << ": " << run.err;
        }
    }
}

TEST_F(SimulatedMachine, NeedsAStateFolder) {
    // An empty setting and a folder that does not exist must both be refused, with an error that
    // names the variable to correct.
    for (const std::string& dir : {std::string(), (temp_.path() / "missing").string()}) {
        test::set_env("VORN_SIM_DIR", dir);
        CommandResult result = _powershell(_stop("ollama"));
        EXPECT_FALSE(result.ok);
        EXPECT_NE(result.err.find("VORN_SIM_DIR"), std::string::npos) << result.err;
    }
}

TEST_F(SimulatedMachine, RefusesToRunOnADamagedStateFileAndLeavesItAlone) {
    // Cuts the JSON off in the middle of a value. The temporary stream in the next statement is
    // closed at its end, so the bytes are on disk before powershell.exe starts.
    auto rules = machine_.dir() / "rules.json";
    { std::ofstream(rules, std::ios::binary) << "[{\"display_name\": "; }
    CommandResult result = _powershell(_remove("VORN - AI BLOCK - "));
    EXPECT_FALSE(result.ok);
    EXPECT_NE(result.err.find("damaged state file"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("rules.json"), std::string::npos) << result.err;
    std::ifstream in(rules, std::ios::binary);
    // The broken content must remain byte for byte: the failed run may not replace it with an
    // empty or repaired rule list.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "[{\"display_name\": ");
}

TEST(SimTool, DemoScriptSeedsAMachineWithAiAppsAModelServerAndOrdinaryProcesses) {
    test::TempDir temp;
    const char* path = std::getenv("PATH");
    test::set_env("PATH", std::string(VORN_SIM_BIN_DIR) + ":" + (path ? path : ""));
    auto dir = temp.path() / "demo";
    ProcessOutput seeded = run_process("bash", {VORN_DEMO_SCRIPT, dir.string()});
    ASSERT_EQ(seeded.exit_code, 0) << seeded.err;

    // Opens the seeded folder directly, so the check of the process table does not depend on any
    // script or tool output.
    sim::Machine machine = sim::StateFolder(dir).machine();
    std::vector<std::string> names;
    for (const auto& process : machine.processes) {
        std::string name = process.process_name();
        // Lower-cases the names so that the lookup below ignores their spelling. The lambda takes
        // unsigned char because std::tolower is undefined for negative char values.
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        names.push_back(name);
    }
    for (const char* name : {"claude", "chatgpt", "ollama", "explorer", "notepad"}) {
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
    }
    // Reads the same folder again through the command-line tool, which must show the full image
    // path and not just the name.
    ProcessOutput listed = run_process("vorn-sim", {"processes", dir.string()});
    EXPECT_NE(listed.out.find("C:\\Users\\operator\\AppData\\Local\\Programs\\Claude\\claude.exe"),
              std::string::npos)
        << listed.out;
}

}  // namespace
}  // namespace vorn
