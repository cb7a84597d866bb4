#pragma once
// Whether the firewall applies the service's rules at all. Rules are made in the local store,
// and the active policy may ignore that store: a Group Policy or MDM profile with "Apply local
// firewall rules: No", a profile whose firewall is off, or rules that never reach the active
// store. One read-only PowerShell run gives the profiles as the active store has them and
// compares the service's rules in the local store with those in the active store.
//
// Pure functions apart from check(), which runs PowerShell (reporting form); all are safe from
// any thread. A check whose run or output fails is "not verified", never "enforced".

#include <string>
#include <string_view>
#include <vector>

#include "runner.h"

namespace vorn::firewall_policy {

enum class Enforcement { enforced, not_enforced, not_verified };

struct Verdict {
    Enforcement state = Enforcement::not_verified;
    // Not enforced: what the policy does, each profile and setting ("Public profile ignores local
    // rules (AllowLocalFirewallRules False, set by policy)"); not verified: why. Plain ASCII
    // built by this module, never text from the machine.
    std::string reason;
    // Not verified: what PowerShell said, for the audit trail only.
    std::string error;

    // "enforced", "not enforced: REASON" or "not verified: REASON".
    std::string text() const;
    // The same state for the same reason; the error text may differ from run to run.
    bool same_as(const Verdict& other) const { return state == other.state && reason == other.reason; }
};

// What the profile lines "Name|Enabled|AllowLocalFirewallRules" say: the profiles listed, and a
// text per profile that is off or ignores local rules (AllowLocalFirewallRules NotConfigured is
// the default, True) or per line that is no such line.
struct ProfileReading {
    std::vector<std::string> profiles;
    std::vector<std::string> off;         // "Private profile is off (Enabled False)", ...
    std::vector<std::string> unreadable;  // the lines as given
};
ProfileReading read_profiles(const std::vector<std::string>& lines);

// The script: profile lines, then "rules|LOCAL|MISSING", the number of the service's rules in
// the local store and how many of them the active store lacks.
std::string check_script();

// The verdict of a run of check_script().
Verdict read_check(const CommandResult& result);

// Runs check_script() and reads it.
Verdict check();

}  // namespace vorn::firewall_policy
