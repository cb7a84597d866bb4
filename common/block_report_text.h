#pragma once
// The words for a block report (the reply member `report` of the control protocol, see
// docs/protocol.md), shared by the command-line client and the console so both say the same.
// Pure functions; safe from any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json_text.h"

namespace vorn {

// The figures of the console's one-line summary.
struct BlockSummary {
    std::string at;  // as the service wrote it (UTC)
    // The report is of a start in BLOCKED, which re-created the program rules only.
    bool at_service_start = false;
    std::size_t applications = 0;
    std::size_t addresses = 0;
    std::size_t model_servers_stopped = 0;
    std::vector<std::string> failures;  // one short text per failed step, in the order they ran
};

// `text` with what could act on a terminal or reorder a line made visible: control characters
// other than the line feed, C1 controls, the bidirectional controls, and bytes that are not
// UTF-8, each written as \xNN or \uNNNN. Applying it twice changes nothing more.
std::string visible_text(std::string_view text);

// Nothing for a report that is null (no block since the service started) or not an object.
std::optional<BlockSummary> summarize_block_report(const Json& report);

// Every path, endpoint, process and error of the report, one per line, each line ending with a
// line feed.
std::string block_report_text(const Json& report);

}  // namespace vorn
