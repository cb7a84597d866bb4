#pragma once
// Checks an audit trail against its key: every line must be a whole record (ts, event, detail,
// mac and nothing else) whose mac is the HMAC-SHA256 of its ts, event and detail written in the
// sorted one-line form, as the service wrote it. Pure functions; safe to call from any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::audit_verify {

struct LineFailure {
    std::size_t line = 0;  // 1-based
    std::string reason;    // "bad JSON", "missing member mac", "MAC mismatch", "partial last line"
};

struct Report {
    std::size_t records = 0;  // lines in the trail, whole or not
    std::vector<LineFailure> failures;
};

// `key` is the whole content of key.bin, `trail` the whole content of audit.jsonl.
Report verify(std::string_view key, std::string_view trail);

// "line 3: MAC mismatch" for each failure, then "12 records, 1 failed".
std::string format(const Report& report);

}  // namespace vorn::audit_verify
