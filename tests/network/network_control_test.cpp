// Address rules against the stand-in powershell.exe: the exact scripts sent, the rules the
// simulated firewall holds at every moment, the report, and the repair of outside changes.

#include "network_control.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "command_line.h"
#include "sim_machine.h"

namespace vorn::network_control {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::UnorderedElementsAre;
using Strings = std::vector<std::string>;

// The quotes belong to the value, because it is pasted into PowerShell source. The wildcard covers
// both families but not a display name such as "VORN - AI BLOCK - 001".
const std::string PATTERN = "'VORN - API BLOCK - *'";
// The listing has to come back as an array whatever the number of rules. The outer @() and
// -InputObject see to that: piped into ConvertTo-Json, a single rule would come out as a bare
// object. The inner @() does the same for a rule with one address, and the [string] casts give
// enum names instead of numbers.
const std::string LISTING =
    "$rules=@(Get-NetFirewallRule -DisplayName " + PATTERN +
    " -ErrorAction SilentlyContinue | ForEach-Object { [pscustomobject]@{ Name=$_.Name; DisplayName=$_.DisplayName; "
    "Enabled=[string]$_.Enabled; Direction=[string]$_.Direction; Action=[string]$_.Action; "
    "Profile=[string]$_.Profile; RemoteAddress=@(($_ | Get-NetFirewallAddressFilter).RemoteAddress) "
    "} }); ConvertTo-Json -InputObject $rules -Depth 3 -Compress";

std::string write(const std::string& list, const std::string& name, const std::string& display) {
    const std::string rule =
        " -Direction Outbound -RemoteAddress $addresses -Action Block -Profile Any -Enabled True";
    return "$addresses=" + list + "; if (Get-NetFirewallRule -Name '" + name +
           "' -ErrorAction SilentlyContinue) { Set-NetFirewallRule -Name '" + name +
           "' -NewDisplayName '" + display + "'" + rule + " } else { New-NetFirewallRule -Name '" +
           name + "' -DisplayName '" + display + "'" + rule + " | Out-Null }";
}

// Candidates are chosen by display name and spared by Name. A rule that has our display name but a
// foreign Name is therefore removed.
std::string removal_except(const std::string& keep) {
    return "$keep=" + keep +
           "; Get-NetFirewallRule -DisplayName " + PATTERN +
           " -ErrorAction SilentlyContinue | Where-Object { $keep -notcontains $_.Name } | Remove-NetFirewallRule "
           "-ErrorAction SilentlyContinue";
}

// Fields not set here keep the defaults of sim::Rule. The tests compare whole rules, so those
// defaults must equal what the write script produces.
sim::Rule address_rule(const std::string& name, const std::string& display, Strings addresses) {
    sim::Rule rule;
    rule.name = name;
    rule.display_name = display;
    rule.remote_addresses = std::move(addresses);
    return rule;
}

// The two zeros are fixed text, so this works for numbers 1 to 9: 1 gives VORN-API-BLOCK-IPv4-001,
// but 10 would give 0010.
sim::Rule part(const std::string& family, int number, Strings addresses) {
    return address_rule("VORN-API-BLOCK-" + family + "-00" + std::to_string(number),
                        "VORN - API BLOCK - " + family, std::move(addresses));
}

// A rule about a program and not about addresses. It stands in the store to show that the address
// code leaves it alone.
sim::Rule program_rule(const std::string& display, const std::string& program) {
    sim::Rule rule;
    rule.name = "{" + display + "}";
    rule.display_name = display;
    rule.program = program;
    return rule;
}

class AddressRulesTest : public testing::Test {
  protected:
    std::vector<sim::Rule> rules() const { return machine_.state().machine().rules; }
    // Filters by display name, as the listing does, so a part whose display name was changed does
    // not appear here.
    std::vector<sim::Rule> address_rules() const {
        std::vector<sim::Rule> found;
        for (auto& rule : rules()) {
            if (rule.display_name.starts_with(RULE_PREFIX)) found.push_back(rule);
        }
        return found;
    }
    // Replaces the whole rule list and does not add to it.
    void seed(std::vector<sim::Rule> seeded) const {
        machine_.state().update([&](sim::Machine& m) { m.rules = std::move(seeded); });
    }
    // Empties the log that scripts() reads, so that later checks see only the runs made after this
    // point.
    void clear_log() const {
        std::ofstream(machine_.state().dir() / "invocations.jsonl", std::ios::trunc);
    }

    test::SimMachine machine_;
    // With an hour between listings, none falls due during a test. A listing in these tests
    // therefore comes from an unknown state, at the first call or after a failure, and not from
    // the clock.
    AddressRules rules_{std::chrono::hours(1)};
};

TEST_F(AddressRulesTest, FirstBlockListsWritesOnePartPerFamilyAndThenRemovesWhatElseIsThere) {
    // Neither this rule nor the proxy rule has the prefix of the address rules, so both must
    // survive the removal at the end.
    const sim::Rule program = program_rule("VORN - AI BLOCK - 001", "C:\\AI\\tool.exe");
    const sim::Rule foreign = address_rule("{proxy}", "Corporate proxy", {"203.0.113.9"});
    // An address rule of an earlier version of the service: no name of ours.
    seed({program, address_rule("{old}", "VORN - API BLOCK - IPv4", {"198.51.100.1"}), foreign});

    const AddressBlockReport report = rules_.block_addresses({
        {"a.example", {"2001:DB8:0:0:0:0:0:1", "192.0.2.1", "not an address", "010.0.0.1"}},
        {"b.example", {"192.0.2.1", "10.0.0.1", " 2001:db8::1 ", "fe80::1%eth'0"}},
        {"c.example", {}},
    });

    EXPECT_TRUE(report.ok);
    // A zone is no part of a remote address the firewall takes: it is dropped.
    EXPECT_EQ(report.blocked, (Strings{"10.0.0.1", "192.0.2.1", "2001:db8::1", "fe80::1"}));
    EXPECT_EQ(report.blocked_ipv4, (Strings{"10.0.0.1", "192.0.2.1"}));
    EXPECT_EQ(report.blocked_ipv6, (Strings{"2001:db8::1", "fe80::1"}));
    EXPECT_EQ(report.count, 4);
    EXPECT_EQ(report.errors, Json::array());
    // Removed rules are reported by Name, not by display name.
    EXPECT_EQ(report.removed, Strings{"{old}"});
    const Strings scripts = machine_.scripts();
    // One listing, one write for each of the two families, one removal.
    ASSERT_EQ(scripts.size(), 4u);
    EXPECT_EQ(scripts[0], LISTING);
    // The two writes may come in either order, but both must come before the removal. Otherwise an
    // address held only by an old rule would be open until its new part exists.
    EXPECT_THAT(Strings(scripts.begin() + 1, scripts.begin() + 3),
                UnorderedElementsAre(write("@('10.0.0.1','192.0.2.1')", "VORN-API-BLOCK-IPv4-001",
                                           "VORN - API BLOCK - IPv4"),
                                     write("@('2001:db8::1','fe80::1')",
                                           "VORN-API-BLOCK-IPv6-001", "VORN - API BLOCK - IPv6")));
    EXPECT_EQ(scripts[3], removal_except("@('VORN-API-BLOCK-IPv4-001','VORN-API-BLOCK-IPv6-001')"));
    EXPECT_THAT(rules(), UnorderedElementsAre(program, foreign,
                                              part("IPv4", 1, {"10.0.0.1", "192.0.2.1"}),
                                              part("IPv6", 1, {"2001:db8::1", "fe80::1"})));
}

TEST_F(AddressRulesTest, ChangesAreWrittenInPlaceAndAFamilyGoesOnlyWithItsLastAddress) {
    rules_.block_addresses({{"a.example", {"192.0.2.1", "192.0.2.2", "2001:db8::1"}}});
    clear_log();

    rules_.block_addresses({{"a.example", {"192.0.2.1", "192.0.2.2", "2001:db8::1"}}});
    EXPECT_THAT(machine_.scripts(), IsEmpty()) << "nothing changed, nothing runs";

    rules_.block_addresses({{"a.example", {"192.0.2.2", "192.0.2.3", "2001:db8::1"}}});
    EXPECT_THAT(machine_.scripts(),
                ElementsAre(write("@('192.0.2.2','192.0.2.3')", "VORN-API-BLOCK-IPv4-001",
                                  "VORN - API BLOCK - IPv4")));
    clear_log();

    const AddressBlockReport report = rules_.block_addresses({{"a.example", {"192.0.2.3"}}});
    EXPECT_TRUE(report.ok);
    // The order matters here: the IPv4 part is written first, and only then does the removal take
    // the IPv6 part, which has no address left.
    EXPECT_THAT(machine_.scripts(),
                ElementsAre(write("@('192.0.2.3')", "VORN-API-BLOCK-IPv4-001", "VORN - API BLOCK - IPv4"),
                            removal_except("@('VORN-API-BLOCK-IPv4-001')")));
    EXPECT_EQ(report.removed, Strings{"VORN-API-BLOCK-IPv6-001"});
    EXPECT_THAT(address_rules(), ElementsAre(part("IPv4", 1, {"192.0.2.3"})));

    // No name resolves: every address rule goes, as the design has it.
    EXPECT_TRUE(rules_.block_addresses({{"a.example", {}}, {"b.example", {"bogus"}}}).ok);
    EXPECT_THAT(address_rules(), IsEmpty());
}

// Samples the store while the rules change under slow PowerShell: an address that every call
// keeps must be in an enabled block rule in every sample.
TEST_F(AddressRulesTest, AnAddressThatStaysIsNeverUnblocked) {
    // The delay stretches each run to at least 30 ms, so a gap between two steps would last long
    // enough for a sampler that pauses 2 ms.
    machine_.state().update([](sim::Machine& m) { m.faults.delay_ms = 30; });
    const Strings staying = {"192.0.2.1", "2001:db8::1"};
    ASSERT_TRUE(rules_.block_addresses({{"a.example", staying}}).ok);
    std::atomic<bool> done{false};
    std::atomic<int> samples{0};
    std::atomic<int> gaps{0};
    // Started only after the first block has succeeded, as the empty store before it would count
    // as gaps. The thread just counts, and the checks are made after the join.
    std::thread sampler([&] {
        while (!done) {
            std::set<std::string> blocked;
            // The addresses of all enabled block rules go into one set. An address may thus change
            // its rule, as long as some rule blocks it at each sample.
            for (const auto& rule : rules()) {
                if (rule.enabled && rule.action == "Block") {
                    blocked.insert(rule.remote_addresses.begin(), rule.remote_addresses.end());
                }
            }
            ++samples;
            for (const auto& address : staying) {
                if (!blocked.contains(address)) ++gaps;
            }
            std::this_thread::sleep_for(2ms);
        }
    });
    // The last IPv4 number runs 10, 11, 12 and again 10, 11, 12, and the extra IPv6 address is
    // there only in even rounds. Both lists therefore differ from the round before in each of the
    // six rounds.
    for (int round = 0; round < 6; ++round) {
        const std::string moving = std::to_string(10 + round % 3);
        Strings addresses = staying;
        addresses.push_back("198.51.100." + moving);
        if (round % 2 == 0) addresses.push_back("2001:db8::" + moving);
        // EXPECT and not ASSERT: a return from here would destroy a thread that has not been
        // joined, which ends the whole program.
        EXPECT_TRUE(rules_.block_addresses({{"a.example", addresses}}).ok);
    }
    done = true;
    sampler.join();
    // Zero gaps prove nothing if the sampler hardly ran. Six rounds of at least 30 ms leave room
    // for far more than 20 samples.
    EXPECT_GT(samples, 20);
    EXPECT_EQ(gaps, 0);
}

TEST_F(AddressRulesTest, ThousandsOfAddressesSplitIntoPartsThatEachFitACommandLine) {
    Strings many;
    for (int i = 0; i < 3000; ++i) {
        char text[48];
        // Gives 2001:db8:1000:0::1 for i = 0 and 2001:db8:1bb7:5201::bb8 for i = 2999. The third
        // group differs for each i, so the addresses are distinct, and no group exceeds four hex
        // digits.
        std::snprintf(text, sizeof text, "2001:db8:%x:%x::%x", 0x1000 + i, i * 7, i + 1);
        many.push_back(text);
    }
    AddressBlockReport report = rules_.block_addresses({{"many.example", many}});
    ASSERT_TRUE(report.ok) << to_line(report.errors);

    // The count and the set are needed together. An address held by two parts would leave the set
    // equal but raise the count by one; a lost address would show in both.
    const auto check_parts = [&](const Strings& expected) {
        std::set<std::string> seen;
        std::size_t held = 0;
        for (const auto& rule : address_rules()) {
            EXPECT_EQ(rule.display_name, RULE_IPV6);
            EXPECT_TRUE(rule.name.starts_with("VORN-API-BLOCK-IPv6-")) << rule.name;
            seen.insert(rule.remote_addresses.begin(), rule.remote_addresses.end());
            held += rule.remote_addresses.size();
            EXPECT_LE(rule.remote_addresses.size(), MAX_ADDRESSES_PER_PART) << rule.name;
        }
        EXPECT_EQ(held, expected.size()) << "every address in exactly one part";
        EXPECT_EQ(seen, std::set<std::string>(expected.begin(), expected.end()));
    };
    // Compared with the report and not with the input, because the report uses the short form:
    // 2001:db8:1000:0::1 is listed as 2001:db8:1000::1.
    check_parts(report.blocked);
    EXPECT_GE(address_rules().size(), 10u);
    for (const auto& run : machine_.state().invocations()) {
        // The script is measured as it stands on the command line, since quoting can make it
        // longer. Windows allows 32767 characters including the terminating null, hence the strict
        // comparison below.
        const std::string line = windows_command_line(
            "powershell.exe", {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                               "-Command", run.script.value_or("")});
        EXPECT_LE(run.script->size(), MAX_SCRIPT_LENGTH);
        EXPECT_LT(line.size(), 32767u);
    }

    // Ten leave, ten come: only the parts that change are written, and nothing moves between
    // parts.
    std::map<std::string, std::string> part_of;
    // Remembers which part held each address before the change, for the comparison at the end.
    for (const auto& rule : address_rules()) {
        for (const auto& address : rule.remote_addresses) part_of[address] = rule.name;
    }
    clear_log();
    // The first ten go, and the new ones have ffff as their third group, which none of the old
    // ones has.
    Strings changed(many.begin() + 10, many.end());
    for (int i = 0; i < 10; ++i) changed.push_back("2001:db8:ffff::" + std::to_string(i + 1));
    report = rules_.block_addresses({{"many.example", changed}});
    ASSERT_TRUE(report.ok) << to_line(report.errors);
    check_parts(report.blocked);
    // Sorting all addresses and cutting the list anew would shift each boundary by ten and rewrite
    // nearly every part. The limit of two runs holds only if the parts keep their addresses and
    // the free places are filled.
    EXPECT_LE(machine_.scripts().size(), 2u);
    for (const auto& rule : address_rules()) {
        for (const auto& address : rule.remote_addresses) {
            // The ten new addresses had no part before, so only those that stayed are compared.
            if (part_of.contains(address)) {
                EXPECT_EQ(part_of[address], rule.name) << address;
            }
        }
    }

    EXPECT_TRUE(rules_.remove_api_rules().ok);
    EXPECT_THAT(address_rules(), IsEmpty()) << "the prefix takes every part";
}

// The three lists are what the repair record must name after the change. Each case below fills
// exactly one of them.
struct OutsideChange {
    const char* name;
    std::function<void(sim::Machine&)> change;
    Strings missing, altered, unexpected;
};

// The names are only for failure messages. "addresses cut" has a space, which a test name may not
// contain, so the suite is left to number its cases.
void PrintTo(const OutsideChange& c, std::ostream* os) { *os << c.name; }

// WithParamInterface adds only the parameter. TestWithParam would bring in a second testing::Test
// base beside the one from AddressRulesTest.
class RepairTest : public AddressRulesTest, public testing::WithParamInterface<OutsideChange> {};

// The rule must exist, as the result of the search is dereferenced unchecked; the pass that runs
// before each change has written both parts. The explicit return type matters too: without the
// reference the lambda would return a copy and the change would be lost.
const auto RULE_OF = [](sim::Machine& m, const std::string& name) -> sim::Rule& {
    return *std::find_if(m.rules.begin(), m.rules.end(), [&](auto& r) { return r.name == name; });
};

// "renamed" counts as missing and not as altered, because the listing selects by display name and
// no longer sees the rule. Its Name still exists, so the write script takes the Set branch and
// gives it its display name back.
INSTANTIATE_TEST_SUITE_P(
    Changes, RepairTest,
    testing::Values(
        OutsideChange{"removed",
                      [](sim::Machine& m) {
                          std::erase_if(m.rules, [](auto& r) { return r.name == "VORN-API-BLOCK-IPv4-001"; });
                      },
                      {"VORN-API-BLOCK-IPv4-001"}, {}, {}},
        OutsideChange{"disabled",
                      [](sim::Machine& m) { RULE_OF(m, "VORN-API-BLOCK-IPv6-001").enabled = false; },
                      {}, {"VORN-API-BLOCK-IPv6-001"}, {}},
        OutsideChange{"allowing",
                      [](sim::Machine& m) { RULE_OF(m, "VORN-API-BLOCK-IPv4-001").action = "Allow"; },
                      {}, {"VORN-API-BLOCK-IPv4-001"}, {}},
        OutsideChange{"addresses cut",
                      [](sim::Machine& m) {
                          RULE_OF(m, "VORN-API-BLOCK-IPv4-001").remote_addresses = {"192.0.2.1"};
                      },
                      {}, {"VORN-API-BLOCK-IPv4-001"}, {}},
        OutsideChange{"renamed",
                      [](sim::Machine& m) { RULE_OF(m, "VORN-API-BLOCK-IPv6-001").display_name = "Other"; },
                      {"VORN-API-BLOCK-IPv6-001"}, {}, {}},
        OutsideChange{"planted",
                      [](sim::Machine& m) {
                          // The display name is ours but the Name is not, which makes the rule
                          // unexpected; the repair removes it.
                          m.rules.push_back(address_rule("{x}", "VORN - API BLOCK - IPv4", {"10.9.9.9"}));
                      },
                      {}, {}, {"{x}"}}));

// The first pass writes the rules, the change damages them, and the second pass must restore them.
// A null pointer says that nothing could be resolved and keeps the last addresses. That is
// different from names that resolve to no address, which remove every rule.
TEST_P(RepairTest, AListingFindsTheChangeAndThePassRepairsIt) {
    AddressRules checked(0s);  // every pass lists
    const ResolvedEndpoints endpoints{{"a.example", {"192.0.2.1", "192.0.2.2", "2001:db8::1"}}};
    ASSERT_TRUE(checked.refresh_blocked_addresses(&endpoints).report.ok);
    const auto before = address_rules();
    machine_.state().update(GetParam().change);

    // Also when the names cannot be resolved this time: the last addresses are restored.
    const RefreshOutcome outcome = checked.refresh_blocked_addresses(nullptr);
    EXPECT_TRUE(outcome.report.ok) << to_line(outcome.report.errors);
    const Json& repair = outcome.repair;
    EXPECT_EQ(repair["missing"], Json(GetParam().missing));
    EXPECT_EQ(repair["altered"], Json(GetParam().altered));
    EXPECT_EQ(repair["unexpected"], Json(GetParam().unexpected));
    EXPECT_EQ(repair["ok"], true);
    // Whole rules are compared, so the repair has to restore display name, action, enabled state
    // and addresses alike.
    EXPECT_THAT(address_rules(), testing::UnorderedElementsAreArray(before));

    // The interval is zero, so this pass lists again. It finds nothing wrong: the repair is null,
    // and no write follows the listing in the log.
    const RefreshOutcome again = checked.refresh_blocked_addresses(&endpoints);
    EXPECT_TRUE(again.repair.is_null()) << "repaired once";
    EXPECT_EQ(machine_.scripts().back(), LISTING) << "and nothing to write";
}

// The interval is zero here as well, yet block_addresses does not list. It compares with what this
// object remembers having written, and only the refresh looks at the firewall itself.
TEST_F(AddressRulesTest, ABlockTrustsWhatItKnowsAndTheNextDuePassRepairsAnOutsideChange) {
    AddressRules checked(0s);
    const ResolvedEndpoints endpoints{{"a.example", {"192.0.2.1"}}};
    ASSERT_TRUE(checked.block_addresses(endpoints).ok);
    machine_.state().update([](sim::Machine& m) { m.rules.clear(); });  // while in RECOVERY, say

    clear_log();
    EXPECT_TRUE(checked.block_addresses(endpoints).ok);
    EXPECT_THAT(machine_.scripts(), IsEmpty()) << "the block runs nothing for unchanged addresses";
    const RefreshOutcome pass = checked.refresh_blocked_addresses(&endpoints);
    // Compared as text, so the order of the keys is fixed too. The lost part appears twice, once
    // as missing and once as written.
    EXPECT_EQ(to_line(pass.repair),
              R"({"missing": ["VORN-API-BLOCK-IPv4-001"], "altered": [], "unexpected": [], )"
              R"("written": ["VORN-API-BLOCK-IPv4-001"], "removed": [], "ok": true})");
    EXPECT_THAT(address_rules(), ElementsAre(part("IPv4", 1, {"192.0.2.1"})));
}

// A null repair also stands for a pass that did not list at all, so it does not prove that the
// rules were looked at.
TEST_F(AddressRulesTest, UntilTheListingIsDueAnUnchangedPassRunsNothing) {
    const ResolvedEndpoints endpoints{{"a.example", {"192.0.2.1", "2001:db8::1"}}};
    rules_.refresh_blocked_addresses(&endpoints);
    EXPECT_EQ(machine_.scripts().front(), LISTING) << "the first pass finds out what is there";
    clear_log();
    for (int i = 0; i < 3; ++i) {
        const RefreshOutcome outcome = rules_.refresh_blocked_addresses(&endpoints);
        EXPECT_TRUE(outcome.report.ok);
        EXPECT_TRUE(outcome.repair.is_null());
    }
    EXPECT_THAT(machine_.scripts(), IsEmpty());
}

TEST_F(AddressRulesTest, NothingIsRemovedUntilEveryWriteSucceeded) {
    seed({address_rule("{old}", "VORN - API BLOCK - IPv4", {"192.0.2.1"})});
    // The fault matches the name of the IPv6 part, which occurs in that part's write script. The
    // listing and the IPv4 write go through.
    machine_.state().update([](sim::Machine& m) {
        m.faults.fail = {{"VORN-API-BLOCK-IPv6-001", 1, "", "The parameter is incorrect."}};
    });
    const AddressBlockReport report = rules_.block_addresses({{"a.example", {"192.0.2.1", "::1"}}});

    EXPECT_FALSE(report.ok);
    EXPECT_EQ(to_line(report.errors),
              R"([{"stage": "create_ipv6_rule", "error": "The parameter is incorrect."}])");
    EXPECT_THAT(address_rules(), UnorderedElementsAre(address_rule("{old}", RULE_IPV4, {"192.0.2.1"}),
                                                      part("IPv4", 1, {"192.0.2.1"})));

    // The failure left the state uncertain: the next call lists first, then finishes the job.
    machine_.state().update([](sim::Machine& m) { m.faults.fail.clear(); });
    clear_log();
    // The same addresses as before, but the failed call is not taken as done: the missing IPv6
    // part is written, and then the old rule goes.
    EXPECT_TRUE(rules_.block_addresses({{"a.example", {"192.0.2.1", "::1"}}}).ok);
    EXPECT_EQ(machine_.scripts().front(), LISTING);
    EXPECT_THAT(address_rules(), UnorderedElementsAre(part("IPv4", 1, {"192.0.2.1"}),
                                                      part("IPv6", 1, {"::1"})));
}

// Here a PowerShell that cannot start becomes entries in the report and no exception reaches the
// caller.
TEST_F(AddressRulesTest, PowerShellThatCannotStartIsReportedForEveryStage) {
    machine_.remove_powershell();
    const AddressBlockReport report = rules_.block_addresses({{"a.example", {"192.0.2.1", "::1"}}});

    EXPECT_FALSE(report.ok);
    // A failed listing does not keep the two writes from being tried. There is no fourth error,
    // because the removal is reached only when each write has succeeded.
    ASSERT_EQ(report.errors.size(), 3u);
    EXPECT_EQ(report.errors[0]["stage"], "read_rules");
    EXPECT_EQ(report.errors[1]["stage"], "create_ipv4_rule");
    EXPECT_EQ(report.errors[2]["stage"], "create_ipv6_rule");
    for (const auto& error : report.errors) {
        EXPECT_THAT(error["error"].get<std::string>(), testing::HasSubstr("powershell.exe"));
    }
}

}  // namespace
}  // namespace vorn::network_control
