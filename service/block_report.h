#pragma once
// What the last emergency block did, kept in memory for the `report` request: when it began,
// the program rules made and refused, the number of addresses blocked, the enterprise endpoints,
// the model servers stopped, and the steps that failed with their error texts. Built from the
// same values as the block's BLOCK and AI_FIREWALL_BLOCK_SET audit records. A plain value.

#include <cstddef>
#include <string>
#include <vector>

#include "json_text.h"

namespace vorn {

struct BlockReport {
    std::string at;                          // audit time form, taken when BLOCKED was saved
    // A start in BLOCKED re-creates the program rules only; the address rules and the model
    // servers are left to the background enforcement.
    bool at_service_start = false;
    Json program_rules = Json::array();      // paths, as `blocked` of AI_FIREWALL_BLOCK_SET
    Json program_rule_errors = Json::array();  // [{"path", "error"}], as its `errors`
    std::size_t addresses = 0;               // the addresses an address rule holds
    bool address_rules_ok = false;
    // Endpoint names were looked up and none of them gave an address (no name resolution).
    bool no_endpoint_resolved = false;
    Json address_rule_errors = Json::array();  // [{"stage", "error"}]
    std::vector<std::string> enterprise_endpoints;
    std::vector<std::string> enterprise_endpoint_errors;
    bool model_servers_ok = false;
    std::vector<std::string> model_servers_stopped;
    std::vector<std::pair<std::string, std::string>> model_server_errors;  // (process, error)
    // Running or configured paths left without a rule by the cap on program rules.
    std::size_t program_rules_left_out = 0;
    // The latest check's text (firewall_policy.h) when the firewall does not apply the rules or
    // that is not known; empty when it applies them.
    std::string firewall;
    // Set when the sequence ended before its BLOCK record (the endpoint catalogue failed).
    std::string sequence_error;

    // Paths, endpoints and error texts go to administrators only: the paths are those of other
    // users' programs, and the endpoints and errors are the enterprise's. COUNTS gives every list
    // as its number of entries; BOUNDED gives each list cut to REPORT_LIST_BYTES, and FULL to
    // FULL_REPORT_LIST_BYTES (both whole entries only), with "omitted": {list: count} and
    // "full_lists" when any entry was left out.
    enum class View { COUNTS, BOUNDED, FULL };

    // {"at", "program_rules", "program_rule_errors", "addresses", "enterprise_endpoints",
    //  "model_servers_stopped", "failed_steps": [{"step", "errors"}]}; after a start in BLOCKED
    // {"at", "service_start": true, "program_rules", "program_rule_errors", "failed_steps"}.
    // Either ends with "firewall" when that is set.
    Json to_json(View view = View::BOUNDED) const;
};

// A bounded report of paths that fill every list stays within about six times this, whatever
// the isolated software names its processes.
inline constexpr std::size_t REPORT_LIST_BYTES = 16 * 1024;
// The whole lists, for an administrator who asks: enough for the cap on program rules at the
// longest Windows path (MAX_PATH) in non-ASCII letters.
inline constexpr std::size_t FULL_REPORT_LIST_BYTES = 1024 * 1024;

}  // namespace vorn
