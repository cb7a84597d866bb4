// The service's quoting rule on PowerShell's own parser: every value of the table, placed by
// ps_quote / ps_list into the quoted slots of each script form, reaches the simulated machine
// (or comes back out) unchanged. Values with CR or LF go only where Windows allows them: never
// in a process name or path, whose forms print one line per item. The -Name of
// Get-NetFirewallRule and Stop-Process is a wildcard pattern, where a backtick escapes and
// * ? [ ] match: a value with one of those is a pattern there, whatever its quoting, so those
// slots get a plain name instead (the service only puts its own fixed names and catalogue names
// there).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <ostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "local_ai.h"
#include "network_control.h"
#include "escaped_output.h"
#include "runner.h"
#include "script_values.h"
#include "sim_fixture.h"

namespace vorn {
namespace {

struct EngineChoice {
    EngineChoice() { ::setenv("VORN_TEST_POWERSHELL", "engine", 1); }
};

struct Value {
    const char* label;
    std::string text;
    bool in_lines = true;  // may stand in a name or path that a form prints one per line
};

const std::vector<Value> VALUES = {
    {"apostrophe", "C:\\Users' Tools\\it's.exe"},
    {"curly_quotes", "\u2018left\u2019 \u201Alow\u201B"},
    {"doubled", "''twice'' and \u2019\u2019"},
    {"subexpression", "$(Remove-Item C:\\ -Recurse) $env:PATH"},
    {"backticks", "back`tick`n`'"},
    {"semicolon", "a'; Stop-Process -Name x; '"},
    {"hash", "# not a comment"},
    {"array", "@('x', 'y')"},
    {"cr_lf", "line\rone\r\nline two\n", false},
    {"non_ascii", "Zo\u00EB \u6771\u4EAC \u00DCn\u00EFc\u00F6d\u00E9"},
    {"long_path", "C:\\" + std::string(3990, 'p') + ".exe"},
};

void PrintTo(const Value& value, std::ostream* out) { *out << value.label; }

bool plain_name(const std::string& text) { return text.find_first_of("*?[]`") == std::string::npos; }

class Quoting : private EngineChoice, public test::SimMachineTest, public testing::WithParamInterface<Value> {};

std::string listing_script(const std::string& pattern) {
    return "$rules=@(Get-NetFirewallRule -DisplayName " + ps_quote(pattern) +
           " -ErrorAction SilentlyContinue | ForEach-Object { [pscustomobject]@{ Name=$_.Name; DisplayName=$_.DisplayName; "
           "Enabled=[string]$_.Enabled; Direction=[string]$_.Direction; Action=[string]$_.Action; "
           "Profile=[string]$_.Profile; RemoteAddress=@(($_ | Get-NetFirewallAddressFilter).RemoteAddress) } }); "
           "ConvertTo-Json -InputObject $rules -Depth 3 -Compress";
}

// The forms with one quoted value each: program rule creation and listing, the address rule
// write (by the service's own builder), its listing, and the removals by name and except names.
TEST_P(Quoting, SingleValueSlotsReachTheStoreUnchanged) {
    const std::string& value = GetParam().text;
    CommandResult created = _powershell("New-NetFirewallRule -DisplayName 'VORN - AI BLOCK - 001' -Direction "
                                        "Outbound -Program " + ps_quote(value) + " -Action Block -Profile Any | Out-Null");
    ASSERT_TRUE(created.ok) << created.err;
    ASSERT_EQ(machine_.machine().rules.at(0).program, value);
    if (GetParam().in_lines) {
        CommandResult listed = _powershell(
            "Get-NetFirewallRule -DisplayName 'VORN - AI BLOCK - *' -ErrorAction SilentlyContinue | "
            "ForEach-Object { " + ps_escaped("$_.DisplayName") + " + '|' + " +
            ps_escaped("($_ | Get-NetFirewallApplicationFilter).Program") + " }");
        EXPECT_EQ(test::read_back_escapes(listed.out), "VORN - AI BLOCK - 001|" + value) << listed.err;
    }

    // Written twice: the second run must find the rule by its quoted name and rewrite it.
    const std::string name = plain_name(value) ? value : std::string("VORN-API-BLOCK-") + GetParam().label;
    const std::string display = "VORN - API BLOCK - " + value;
    for (int pass = 0; pass < 2; ++pass) {
        CommandResult written = network_control::_write_rule(name, display, {value, "192.0.2.1"});
        ASSERT_TRUE(written.ok) << written.err;
    }
    const auto rules = machine_.machine().rules;
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[1].name, name);
    EXPECT_EQ(rules[1].display_name, display);
    EXPECT_EQ(rules[1].remote_addresses, (std::vector<std::string>{value, "192.0.2.1"}));

    CommandResult listed = _powershell(listing_script("VORN - API BLOCK - *"));
    ASSERT_TRUE(listed.ok) << listed.err;
    const auto json = nlohmann::json::parse(listed.out);
    ASSERT_EQ(json.size(), 1u) << listed.out;
    EXPECT_EQ(json[0]["Name"], name);
    EXPECT_EQ(json[0]["DisplayName"], display);
    EXPECT_EQ(json[0]["RemoteAddress"], nlohmann::json::array({value, "192.0.2.1"}));

    // Kept by its name while a rule of the same pattern goes; then removed by its display name.
    machine_.update([](sim::Machine& m) {
        sim::Rule other;
        other.display_name = "VORN - API BLOCK - other";
        other.name = "other";
        m.rules.push_back(other);
    });
    CommandResult kept = _powershell("$keep=" + ps_list({name}) +
                                     "; Get-NetFirewallRule -DisplayName 'VORN - API BLOCK - *' -ErrorAction "
                                     "SilentlyContinue | Where-Object { $keep -notcontains $_.Name } | "
                                     "Remove-NetFirewallRule -ErrorAction SilentlyContinue");
    ASSERT_TRUE(kept.ok) << kept.err;
    ASSERT_EQ(machine_.machine().rules.size(), 2u);
    EXPECT_EQ(machine_.machine().rules[1].name, name);
    CommandResult removed = _powershell("$names=" + ps_list({display, "VORN - AI BLOCK - 001"}) +
                                        "; Get-NetFirewallRule -DisplayName 'VORN - *' -ErrorAction "
                                        "SilentlyContinue | Where-Object { $names -contains $_.DisplayName } | "
                                        "Remove-NetFirewallRule -ErrorAction SilentlyContinue");
    ASSERT_TRUE(removed.ok) << removed.err;
    EXPECT_TRUE(machine_.machine().rules.empty());
}

INSTANTIATE_TEST_SUITE_P(Table, Quoting, testing::ValuesIn(VALUES),
                         [](const testing::TestParamInfo<Value>& param) { return std::string(param.param.label); });

class QuotingLists : private EngineChoice, public test::SimMachineTest {};

// The forms with lists of names, all values at once: the three discoveries and the stop (by the
// service's own builder). Each value is a process name, and a path that holds it.
TEST_F(QuotingLists, NameListsFindAndStopEveryProcessUnchanged) {
    std::vector<std::string> names;
    std::string expected_software;
    for (const auto& value : VALUES) {
        if (!value.in_lines) continue;
        names.push_back(value.text);
        machine_.add_process(value.text + ".exe", "C:\\Apps\\" + value.text + ".exe");
        expected_software += "local|" + value.text + "\npath|C:\\Apps\\" + value.text + ".exe\n";
    }
    expected_software.pop_back();
    const std::string list = ps_list(names);

    CommandResult software = _powershell(
        "$names=" + list + "; $local=" + list +
        "; Get-Process -ErrorAction SilentlyContinue | ForEach-Object { $name = $_.ProcessName.ToLower(); "
        "if ($local -contains $name) { 'local|' + " + ps_escaped("$_.ProcessName") +
        " }; if ($names -contains $name) { try { if ($_.Path) { 'path|' + " + ps_escaped("$_.Path") +
        " } } catch {} } }");
    EXPECT_EQ(test::read_back_escapes(software.out), expected_software) << software.err;

    CommandResult local = _powershell("$names=" + list +
                                      "; Get-Process -ErrorAction SilentlyContinue | Where-Object { $names -contains "
                                      "$_.ProcessName.ToLower() } | Select-Object -ExpandProperty ProcessName -Unique "
                                      "| ForEach-Object { " + ps_escaped("$_") + " }");
    EXPECT_EQ(read_escaped_lines(local.out).values, names) << local.err;

    CommandResult paths = _powershell("$names=" + list +
                                      "; Get-Process -ErrorAction SilentlyContinue | Where-Object { $names -contains "
                                      "$_.ProcessName.ToLower() } | ForEach-Object { try { if ($_.Path) { $_.Path } } "
                                      "catch {} } | Sort-Object -Unique | ForEach-Object { " + ps_escaped("$_") + " }");
    ASSERT_TRUE(paths.ok) << paths.err;
    const std::vector<std::string> listed_paths = read_escaped_lines(paths.out).values;
    std::size_t found = 0;
    for (const auto& name : names) {
        if (std::count(listed_paths.begin(), listed_paths.end(), "C:\\Apps\\" + name + ".exe") == 1) ++found;
    }
    EXPECT_EQ(found, names.size()) << paths.out;

    std::vector<std::string> plain;
    std::copy_if(names.begin(), names.end(), std::back_inserter(plain), plain_name);
    const local_ai::LocalAiReport stopped = local_ai::stop_processes(plain, std::chrono::seconds(60));
    EXPECT_TRUE(stopped.ok);
    EXPECT_EQ(stopped.stopped, plain);
    EXPECT_EQ(machine_.machine().processes.size(), names.size() - plain.size());
}

}  // namespace
}  // namespace vorn
