// The engine stand-in: every script runs in PowerShell 7, where only the module's commands
// stand in for Windows.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "runner.h"
#include "sim_fixture.h"

namespace vorn {
namespace {

// Chooses the engine stand-in before the simulated machine puts it on PATH.
struct EngineChoice {
    EngineChoice() { ::setenv("VORN_TEST_POWERSHELL", "engine", 1); }
};

class Engine : private EngineChoice, public test::SimMachineTest {};

TEST_F(Engine, WindowsCommandsResolveToTheSimulationAndEverythingElseToPowerShell) {
    machine_.add_process("claude.exe", "C:\\Apps\\claude.exe");
    CommandResult result = _powershell(
        "foreach ($c in 'Get-Process','Stop-Process','Get-NetFirewallRule','New-NetFirewallRule',"
        "'Set-NetFirewallRule','Remove-NetFirewallRule','Get-NetFirewallApplicationFilter',"
        "'Get-NetFirewallAddressFilter','Where-Object','Sort-Object','ConvertTo-Json') "
        "{ $c + '=' + (Get-Command $c).Source }; (Get-Process | ForEach-Object { $_.ProcessName + '|' + $_.Path }) -join ','");
    ASSERT_TRUE(result.ok) << result.err;
    EXPECT_EQ(result.out,
              "Get-Process=VornSimWindows\nStop-Process=VornSimWindows\n"
              "Get-NetFirewallRule=VornSimWindows\nNew-NetFirewallRule=VornSimWindows\n"
              "Set-NetFirewallRule=VornSimWindows\nRemove-NetFirewallRule=VornSimWindows\n"
              "Get-NetFirewallApplicationFilter=VornSimWindows\n"
              "Get-NetFirewallAddressFilter=VornSimWindows\nWhere-Object=Microsoft.PowerShell.Core\n"
              "Sort-Object=Microsoft.PowerShell.Utility\nConvertTo-Json=Microsoft.PowerShell.Utility\n"
              "claude|C:\\Apps\\claude.exe");
}

// The error records the scripts rely on, as the real cmdlets raise them: the stop of a missing
// process ends the script under -ErrorAction Stop and nothing under SilentlyContinue; an empty
// address list fails parameter validation.
TEST_F(Engine, FailuresRaiseTheRealCmdletsErrorRecords) {
    struct Case {
        std::string script;
        bool ok;
        std::string out;
    };
    const Case cases[] = {
        {"Stop-Process -Name 'ghost' -Force -ErrorAction Stop; 'went on'", false, ""},
        {"Stop-Process -Name 'ghost' -Force -ErrorAction SilentlyContinue; 'went on'", true, "went on"},
        {"try { Stop-Process -Name 'ghost' -Force -ErrorAction Stop } catch { $_.FullyQualifiedErrorId; "
         "[string]$_.CategoryInfo.Category; $_.Exception.GetType().Name; $_.TargetObject }",
         true, "NoProcessFoundForGivenName,Stop-Process\nObjectNotFound\nProcessCommandException\nghost"},
        {"try { New-NetFirewallRule -Name 'n' -DisplayName 'd' -RemoteAddress @() } catch "
         "{ $_.FullyQualifiedErrorId; $_.Exception.ParameterName }",
         true, "ParameterArgumentValidationError,New-NetFirewallRule\nRemoteAddress"},
        {"try { Get-NetFirewallRule -Name 'none' -ErrorAction Stop } catch { $_.FullyQualifiedErrorId }",
         true, "CmdletizationQuery_NotFound_Name,Get-NetFirewallRule"},
        {"if (Get-NetFirewallRule -Name 'none' -ErrorAction SilentlyContinue) { 'found' } else { 'none' }",
         true, "none"},
    };
    for (const auto& c : cases) {
        CommandResult result = _powershell(c.script);
        EXPECT_EQ(result.ok, c.ok) << c.script << "\n" << result.err;
        EXPECT_EQ(result.out, c.out) << c.script << "\n" << result.err;
    }
    CommandResult stop = _powershell("Stop-Process -Name 'ghost' -Force -ErrorAction Stop");
    EXPECT_NE(stop.err.find("Cannot find a process with the name \"ghost\". Verify the process name "
                            "and call the cmdlet again."),
              std::string::npos)
        << stop.err;
    EXPECT_TRUE(machine_.machine().rules.empty());
}

// Rules reach Remove-NetFirewallRule and the filter cmdlets by value, as CIM objects of the
// right class; an object that only looks like a rule binds to nothing.
TEST_F(Engine, RulesBindByValueAndLookAlikesBindToNothing) {
    machine_.update([](sim::Machine& m) {
        sim::Rule keep;
        keep.display_name = "keep";
        keep.program = "C:\\k.exe";
        keep.name = "{k}";
        sim::Rule drop;
        drop.display_name = "drop";
        drop.remote_addresses = {"192.0.2.1"};
        drop.name = "{d}";
        m.rules = {keep, drop};
    });
    CommandResult lookalike = _powershell("[pscustomobject]@{ Name='{k}'; DisplayName='keep'; "
                                          "InstanceID='{k}' } | Remove-NetFirewallRule");
    EXPECT_FALSE(lookalike.ok);
    EXPECT_EQ(machine_.machine().rules.size(), 2u) << lookalike.err;

    CommandResult filters = _powershell(
        "Get-NetFirewallRule | ForEach-Object { $_.Name + '|' + ($_ | Get-NetFirewallApplicationFilter).Program "
        "+ '|' + (($_ | Get-NetFirewallAddressFilter).RemoteAddress -join ',') }");
    EXPECT_EQ(filters.out, "{k}|C:\\k.exe|Any\n{d}|Any|192.0.2.1") << filters.err;

    CommandResult removal = _powershell("Get-NetFirewallRule -DisplayName 'drop' | Remove-NetFirewallRule");
    EXPECT_TRUE(removal.ok) << removal.err;
    auto rules = machine_.machine().rules;
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].name, "{k}");
}

}  // namespace
}  // namespace vorn
