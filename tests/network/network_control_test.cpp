// Address rules against the stand-in powershell.exe: the exact scripts sent, the rules the
// simulated firewall ends up with, and the report.

#include "network_control.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sim_machine.h"

namespace vorn::network_control {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using Strings = std::vector<std::string>;

const std::string REMOVAL =
    "Get-NetFirewallRule -ErrorAction SilentlyContinue | Where-Object { $_.DisplayName -like "
    "'VORN - API BLOCK - *' } | Remove-NetFirewallRule -ErrorAction SilentlyContinue";

std::string creation(const std::string& list, const std::string& name) {
    return "$addresses=" + list + "; New-NetFirewallRule -DisplayName '" + name +
           "' -Direction Outbound -RemoteAddress $addresses -Action Block -Profile Any -Enabled "
           "True | Out-Null";
}

sim::Rule address_rule(const std::string& name, Strings addresses) {
    sim::Rule rule;
    rule.display_name = name;
    rule.remote_addresses = std::move(addresses);
    return rule;
}

sim::Rule program_rule(const std::string& name, const std::string& program) {
    sim::Rule rule;
    rule.display_name = name;
    rule.program = program;
    return rule;
}

class AddressRules : public testing::Test {
  protected:
    std::vector<sim::Rule> rules() const { return machine_.state().machine().rules; }

    test::SimMachine machine_;
};

TEST_F(AddressRules, OneRulePerFamilyWithCanonicalDistinctAddresses) {
    const sim::Rule program = program_rule("VORN - AI BLOCK - 001", "C:\\AI\\tool.exe");
    const sim::Rule foreign = address_rule("Corporate proxy", {"203.0.113.9"});
    machine_.state().update([&](sim::Machine& m) {
        m.rules = {program, address_rule("VORN - API BLOCK - IPv4", {"198.51.100.1"}), foreign};
    });

    const ResolvedEndpoints endpoints{
        {"a.example", {"2001:DB8:0:0:0:0:0:1", "192.0.2.1", "not an address", "010.0.0.1"}},
        {"b.example", {"192.0.2.1", "10.0.0.1", " 2001:db8::1 ", "fe80::1%eth'0"}},
        {"c.example", {}},
    };
    const AddressBlockReport report = block_addresses(endpoints);

    EXPECT_TRUE(report.ok);
    EXPECT_EQ(report.blocked, (Strings{"10.0.0.1", "192.0.2.1", "2001:db8::1", "fe80::1%eth'0"}));
    EXPECT_EQ(report.blocked_ipv4, (Strings{"10.0.0.1", "192.0.2.1"}));
    EXPECT_EQ(report.blocked_ipv6, (Strings{"2001:db8::1", "fe80::1%eth'0"}));
    EXPECT_EQ(report.count, 4);
    EXPECT_EQ(report.errors, Json::array());
    EXPECT_THAT(
        machine_.scripts(),
        ElementsAre(REMOVAL, creation("@('10.0.0.1','192.0.2.1')", "VORN - API BLOCK - IPv4"),
                    creation("@('2001:db8::1','fe80::1%eth''0')", "VORN - API BLOCK - IPv6")));
    EXPECT_THAT(
        rules(),
        ElementsAre(program, foreign,
                    address_rule("VORN - API BLOCK - IPv4", {"10.0.0.1", "192.0.2.1"}),
                    address_rule("VORN - API BLOCK - IPv6", {"2001:db8::1", "fe80::1%eth'0"})));
}

TEST_F(AddressRules, RefreshReplacesTheRulesOfTheLastCall) {
    block_addresses({{"a.example", {"192.0.2.1", "2001:db8::1"}}});
    const AddressBlockReport report = refresh_blocked_addresses({{"a.example", {"192.0.2.2"}}});

    EXPECT_TRUE(report.ok);
    EXPECT_THAT(rules(), ElementsAre(address_rule("VORN - API BLOCK - IPv4", {"192.0.2.2"})));
}

TEST_F(AddressRules, OnlyIpv4AddressesCreateOnlyTheIpv4Rule) {
    const AddressBlockReport report = block_addresses({{"a.example", {"192.0.2.1"}}});

    EXPECT_TRUE(report.ok);
    EXPECT_THAT(report.blocked_ipv6, IsEmpty());
    EXPECT_THAT(machine_.scripts(),
                ElementsAre(REMOVAL, creation("@('192.0.2.1')", "VORN - API BLOCK - IPv4")));
}

TEST_F(AddressRules, NoAddressesRemoveTheOldRulesAndCreateNone) {
    machine_.state().update([](sim::Machine& m) {
        m.rules = {address_rule("VORN - API BLOCK - IPv6", {"2001:db8::1"})};
    });
    const AddressBlockReport report =
        block_addresses({{"a.example", {}}, {"b.example", {"bogus"}}});

    EXPECT_TRUE(report.ok);
    EXPECT_EQ(report.count, 0);
    EXPECT_THAT(report.blocked, IsEmpty());
    EXPECT_THAT(machine_.scripts(), ElementsAre(REMOVAL));
    EXPECT_THAT(rules(), IsEmpty());
}

TEST_F(AddressRules, FailedStagesAreReportedAndTheOtherStagesStillRun) {
    machine_.state().update([](sim::Machine& m) {
        m.faults.fail = {{"Remove-NetFirewallRule", 1, "", "Access is denied."},
                         {"BLOCK - IPv6'", 1, "", "The parameter is incorrect."}};
    });
    const AddressBlockReport report = block_addresses({{"a.example", {"192.0.2.1", "::1"}}});

    EXPECT_FALSE(report.ok);
    EXPECT_EQ(report.count, 2);
    EXPECT_EQ(to_line(report.errors),
              R"([{"stage": "remove_old_rules", "error": "Access is denied."}, )"
              R"({"stage": "create_ipv6_rule", "error": "The parameter is incorrect."}])");
    EXPECT_THAT(rules(), ElementsAre(address_rule("VORN - API BLOCK - IPv4", {"192.0.2.1"})));
}

TEST_F(AddressRules, PowerShellThatCannotStartIsReportedForEveryStage) {
    machine_.remove_powershell();
    const AddressBlockReport report = block_addresses({{"a.example", {"192.0.2.1", "::1"}}});

    EXPECT_FALSE(report.ok);
    ASSERT_EQ(report.errors.size(), 3u);
    EXPECT_EQ(report.errors[0]["stage"], "remove_old_rules");
    EXPECT_EQ(report.errors[1]["stage"], "create_ipv4_rule");
    EXPECT_EQ(report.errors[2]["stage"], "create_ipv6_rule");
    for (const auto& error : report.errors) {
        EXPECT_THAT(error["error"].get<std::string>(), testing::HasSubstr("powershell.exe"));
    }
}

TEST(CreateRule, NoAddressesRunNothing) {
    test::SimMachine machine;
    const CommandResult result = _create_rule(RULE_IPV4, {});
    EXPECT_TRUE(result.ok);
    EXPECT_TRUE(result.out.empty() && result.err.empty());
    EXPECT_THAT(machine.scripts(), IsEmpty());
}

}  // namespace
}  // namespace vorn::network_control
