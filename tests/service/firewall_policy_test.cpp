/*
 * Feeds recorded command results to firewall_policy::read_check and compares the verdict's text
 * and its stored error. Each row is one case, from a sound policy through real shortcomings to
 * output that cannot be read.
 */
#include <gtest/gtest.h>

#include "firewall_policy.h"

namespace vorn::test {
namespace {

struct VerdictRow {
    const char* name;
    CommandResult run;
    const char* text;   // Verdict::text()
    const char* error;  // what a "not verified" verdict keeps for the trail
    // GoogleTest finds this friend by argument-dependent lookup and prints the row's name instead
    // of its raw bytes.
    friend void PrintTo(const VerdictRow& row, std::ostream* stream) { *stream << row.name; }
};

// Each line is profile, enabled, local rules allowed; NotConfigured passes as well as True. The
// final newline lets a row append its rules line directly.
constexpr const char* SOUND_PROFILES = "Domain|True|NotConfigured\nPrivate|True|True\nPublic|True|NotConfigured\n";
constexpr const char* UNREAD = "not verified: the active firewall policy could not be read";

class FirewallVerdict : public testing::TestWithParam<VerdictRow> {};

// Only a full answer that finds nothing wrong reads as enforced; whatever the machine wrote
// reaches the reason only as the module's own words.
TEST_P(FirewallVerdict, ReadsTheCheckRun) {
    const firewall_policy::Verdict verdict = firewall_policy::read_check(GetParam().run);
    EXPECT_EQ(verdict.text(), GetParam().text);
    EXPECT_EQ(verdict.error, GetParam().error);
}

// The rules line gives rules held, then rules missing: rules|5|2 reads as 2 of 5 missing, while
// rules|1|2 is refused because more are missing than held. Unreadable output shares one fixed text
// and keeps its detail in error. Row names become test names, so they must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, FirewallVerdict,
    testing::Values(
        VerdictRow{"not_configured_and_true_apply_local_rules", {true, std::string(SOUND_PROFILES) + "rules|4|0", ""},
                   "enforced", ""},
        VerdictRow{"every_reason_once_in_order",
                   {true, "Domain|True|False\nPrivate|False|NotConfigured\nPublic|True|True\nrules|5|2", ""},
                   "not enforced: Domain profile ignores local rules (AllowLocalFirewallRules False, set by policy); "
                   "Private profile is off (Enabled False); 2 of 5 VORN rules missing from the active store",
                   ""},
        VerdictRow{"run_failed", {false, "", "Get-NetFirewallProfile : Access is denied."}, UNREAD,
                   "Get-NetFirewallProfile : Access is denied."},
        VerdictRow{"nothing_written", {true, "", ""}, UNREAD, "the Domain profile is not listed"},
        VerdictRow{"a_profile_left_out", {true, "Domain|True|True\nPrivate|True|True\nrules|1|0", ""}, UNREAD,
                   "the Public profile is not listed"},
        VerdictRow{"no_rule_count", {true, SOUND_PROFILES, ""}, UNREAD, "no count of the service's rules"},
        VerdictRow{"more_missing_than_held", {true, std::string(SOUND_PROFILES) + "rules|1|2", ""}, UNREAD,
                   "unreadable line 'rules|1|2'"},
        VerdictRow{"a_value_no_cmdlet_writes",
                   {true, "Domain|True|True\nPrivate|True|True\nPublic|True|Yes; rm -rf\nrules|0|0", ""}, UNREAD,
                   "unreadable profile line 'Public|True|Yes; rm -rf'"}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace vorn::test
