#pragma once
// The sealed head of the audit trail: audit.head beside audit.jsonl holds how many records the
// trail had after the last append, its length in bytes, a running chain over the records' codes
// and a fingerprint of the last record, sealed with HMAC-SHA256 under the audit key. A record
// that is deleted, reordered, replayed or cut off changes the chain or the count, which only the
// key's holder can seal anew. The service and vorn-audit-verify both fold a trail with
// TrailFold, so they agree on every step. Pure values and functions; a TrailFold belongs to one
// thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace vorn {

struct AuditHead {
    std::uint64_t records = 0;  // whole lines in the trail
    std::uint64_t bytes = 0;    // the trail's length, a cut-off last line included
    std::string chain;          // empty for an empty trail
    std::string last;           // fingerprint of the last whole line; empty for an empty trail
    bool operator==(const AuditHead&) const = default;
};

// Fingerprint of one line (without its CR LF): of its mac when the line is a record with one,
// so that the chain runs over the records' codes; of the whole line otherwise. The chain and the
// fingerprints are keyed with a fixed label rather than key.bin: a key re-created at start must
// not cut the chain of the older records.
std::string line_fingerprint(std::string_view line);

// Folds trail bytes in order, as written: each whole line takes the chain one step on (the code
// of the chain before and the line's fingerprint). Bytes after the last line feed wait for the
// rest of their line. A line ends at LF; a CR before it is not part of the line.
class TrailFold {
public:
    TrailFold() = default;
    explicit TrailFold(AuditHead start) : head_(std::move(start)) {}

    void feed(std::string_view bytes);
    const AuditHead& head() const { return head_; }
    // The bytes after the last line feed (a line cut off by a crash), or empty.
    const std::string& partial() const { return partial_; }

private:
    AuditHead head_;
    std::string partial_;
};

// The content of audit.head: the head's members and its mac, in the indented form.
std::string head_file_text(const AuditHead& head, std::string_view key);

// Reads audit.head. The head, or why it cannot be used: "damaged" for text that is not a head,
// "MAC mismatch" for a head not sealed under this key.
std::variant<AuditHead, std::string> read_head(std::string_view text, std::string_view key);

}  // namespace vorn
