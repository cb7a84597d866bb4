#pragma once
// Checks an audit trail against its key and its sealed head. Every line must be a whole record
// (ts, event, detail, mac, each once, and nothing else, at no depth a member twice) whose mac is
// the HMAC-SHA256 of its ts, event and detail written in the sorted one-line form, as the service
// wrote it; and the chain over the lines must match what audit.head seals, so that a deleted,
// reordered, replayed or cut-off record shows. Pure functions; safe to call from any thread.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::audit_verify {

struct Finding {
    Finding() = default;
    Finding(std::size_t at, std::string why, std::string in = {})
        : line(at), reason(std::move(why)), file(std::move(in)) {}
    std::size_t line = 0;  // 1-based; 0 for the head, which speaks of the trail as a whole
    std::string reason;    // "MAC mismatch", "replay of line 2", "missing", ...
    std::string file;      // a rotated file the finding is in; empty for audit.jsonl
};

// A rotated file of the trail (audit_files.h): its name and content.
struct TrailFile {
    std::string name;
    std::string content;
};

struct Report {
    std::size_t records = 0;        // lines in the trail, whole or not
    std::vector<Finding> failures;  // lines that fail their own check
    std::vector<Finding> chain;     // where the trail is not the one the head seals
    std::vector<std::string> notes; // what cannot be shown, without being a failure
    bool complete = false;          // the head seals every record of the trail
    std::map<std::string, std::size_t> events;  // records that verify, by event
    std::string first;              // ts of the first record that verifies
    std::string last;               // ts of the last record that verifies
    bool ok() const { return failures.empty() && chain.empty(); }
};

// `key` is the whole content of key.bin, `trail` of audit.jsonl and `head` of audit.head
// (nothing when there is none). Read the head before the trail: a record appended in between
// then shows as one the head does not seal yet, not as a cut-off trail.
Report verify(std::string_view key, std::string_view trail, std::optional<std::string_view> head);

// The same for a rotated trail: `rotated` are the rotated files beside audit.jsonl, oldest
// first. Each must follow on from the one before as its first record (AUDIT_ROTATED) says; the
// oldest may follow on from a file that is gone only when an AUDIT_FILE_DROPPED record names it.
// `records` and the events count the lines of every file.
Report verify(std::string_view key, const std::vector<TrailFile>& rotated, std::string_view trail,
              std::optional<std::string_view> head);

// "line 3: MAC mismatch" for each failure (in a rotated file "audit.000001.jsonl line 3: ..."),
// then the chain's findings ("line 5: replay of line 2", "head: missing"), "12 records, 1 failed", then "complete: ..." or the notes, and the
// summary: "events: ALLOW 3, BLOCK 1", "first: <ts>", "last: <ts>".
std::string format(const Report& report);

// The same as one JSON object in the one-line form, with a line end.
std::string format_json(const Report& report);

}  // namespace vorn::audit_verify
