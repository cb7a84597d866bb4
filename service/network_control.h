#pragma once
// Address rules: the resolved endpoints become at most one outbound block rule per address
// family. Nothing here throws towards the caller; every PowerShell run uses the reporting form.
// Stateless and safe to call from any thread, but the rules are machine-wide: two calls at once
// interleave their removals and creations, so callers that need one outcome serialise them.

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

struct AddressBlockReport {
    bool ok = false;
    std::vector<std::string> blocked;
    std::vector<std::string> blocked_ipv4;
    std::vector<std::string> blocked_ipv6;
    int count = 0;
    Json errors = Json::array();  // [{"stage": ..., "error": ...}]
};

// The canonical text of an IPv4 or IPv6 address, or nothing.
std::optional<std::string> _valid_ip(std::string_view value);

std::vector<std::string> get_blocked_addresses(const ResolvedEndpoints& resolved_endpoints);
CommandResult remove_api_rules();
CommandResult _create_rule(const std::string& rule_name, const std::vector<std::string>& addresses);
AddressBlockReport block_addresses(const ResolvedEndpoints& resolved_endpoints);
AddressBlockReport refresh_blocked_addresses(const ResolvedEndpoints& resolved_endpoints);

}  // namespace vorn::network_control
