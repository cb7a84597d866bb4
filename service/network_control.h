#pragma once
// Address rules: the resolved endpoints become outbound block rules, one family of rules per
// address family under the display names RULE_IPV4 and RULE_IPV6. A family takes as many rules
// ("parts") as its addresses need to fit PowerShell's command line; each part has a stable
// unique name (PART_PREFIX, the family, a number), by which it is written in place.
// Nothing here throws towards the caller; every PowerShell run uses the reporting form.
//
// The free functions are stateless and safe from any thread. AddressRules keeps what the rules
// hold between calls; it is not thread-safe, and the rules are machine-wide: its owner calls it
// under one lock (REQUIRES: the caller serialises every call, and reset's removal with them).

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json_text.h"
#include "network.h"
#include "runner.h"

namespace vorn::network_control {

inline constexpr std::string_view RULE_PREFIX = "VORN - API BLOCK - ";
inline const std::string RULE_IPV4 = std::string(RULE_PREFIX) + "IPv4";
inline const std::string RULE_IPV6 = std::string(RULE_PREFIX) + "IPv6";

// The unique names of the parts: PART_PREFIX + "IPv4-001", "IPv6-002", ...
inline constexpr std::string_view PART_PREFIX = "VORN-API-BLOCK-";

// Windows caps a command line at 32,767 characters. A part's script stays within this many, which
// leaves room for the program name, its fixed arguments and the runner's own additions.
inline constexpr std::size_t MAX_SCRIPT_LENGTH = 30000;
// And a part holds at most this many addresses: the firewall is known to refuse rules with a few
// thousand, and tools that manage blocklists keep theirs to a few hundred.
inline constexpr std::size_t MAX_ADDRESSES_PER_PART = 300;

struct AddressBlockReport {
    bool ok = false;
    std::vector<std::string> blocked;
    std::vector<std::string> blocked_ipv4;
    std::vector<std::string> blocked_ipv6;
    int count = 0;
    // How many of `blocked` a rule holds once this call ends: an address whose rule could not be
    // written is not blocked.
    std::size_t in_rules = 0;
    // [{"stage": ..., "error": ...}]: "read_rules", "create_ipv4_rule", "update_ipv4_rule" (and
    // IPv6), "remove_old_rules".
    Json errors = Json::array();
    std::vector<std::string> written;  // names of the parts created or rewritten
    std::vector<std::string> removed;  // names of the rules removed
};

// The canonical text of an IPv4 or IPv6 address, or nothing.
std::optional<std::string> _valid_ip(std::string_view value);

std::vector<std::string> get_blocked_addresses(const ResolvedEndpoints& resolved_endpoints);
// Removes every address rule, by the display-name prefix.
CommandResult remove_api_rules();
// Sets the part's addresses in place when a rule of that name exists, else creates it.
CommandResult _write_rule(const std::string& name, const std::string& display_name,
                          const std::vector<std::string>& addresses);

// One address rule as the service wrote it or a listing found it.
struct HeldRule {
    std::string display_name;
    std::vector<std::string> addresses;  // canonical and sorted when `sound`
    // An enabled outbound block in every profile under its family's display name, holding only
    // canonical addresses of its family; a part that is not sound is rewritten.
    bool sound = true;

    bool operator==(const HeldRule&) const = default;
};

// The outcome of a background pass: the report, and when its listing found the rules other than
// this object had left them, the detail of a repair record (null otherwise).
struct RefreshOutcome {
    AddressBlockReport report;
    Json repair;
};

class AddressRules {
public:
    using Clock = std::chrono::steady_clock;

    // The rules are listed again when the last listing is older than `verify_period`.
    explicit AddressRules(Clock::duration verify_period);

    // Makes the rules hold exactly the addresses of the map, make before break: parts that gain
    // addresses or are new are written first, an address that stays never changes part, and rules
    // are removed only after every write succeeded. Lists the rules first only when it does not
    // know what they hold (after the start, or after a failure): a change made from outside since
    // the last listing is found by the next pass, which lists as soon as one is due.
    AddressBlockReport block_addresses(const ResolvedEndpoints& resolved_endpoints);

    // The background pass: lists the rules when a listing is due, then applies the map, or, with
    // no map (the names could not be resolved), the addresses last applied, which repairs what
    // the listing found. With nothing to change it runs no PowerShell but the listing.
    RefreshOutcome refresh_blocked_addresses(const ResolvedEndpoints* resolved_endpoints);

    // remove_api_rules(), after which this object knows that no rule is left.
    CommandResult remove_api_rules();

private:
    // Lists the rules into held_; false (with an error in `errors`) when they cannot be read.
    // What differs from what was believed goes to `found` (null when nothing or no belief).
    bool read(Json& errors, Json& found);
    AddressBlockReport apply(const std::vector<std::string>& addresses, bool may_read);

    Clock::duration verify_period_;
    std::optional<Clock::time_point> listed_at_;           // the last good listing
    std::optional<std::map<std::string, HeldRule>> held_;  // by name; nothing: not known
    std::optional<std::vector<std::string>> applied_;      // the addresses last asked for
};

}  // namespace vorn::network_control
