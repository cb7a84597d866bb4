#pragma once
// The audit trail: append-only records in audit.jsonl, each sealed with HMAC-SHA256 under the
// installation's key in key.bin, and the sealed head audit.head (audit_head.h), replaced after
// every append so that it always seals a whole prefix of the trail. Each record also goes to the
// system log, where administrators look; the file stays the record of truth. Safe to call from
// any thread: a record and its head update are one step under append_mutex_.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "audit_head.h"
#include "json_text.h"

namespace vorn {

// The system log's event id of the message that the head could not be replaced (the ids of the
// records' events are audit_event_id's).
inline constexpr std::uint32_t AUDIT_HEAD_FAILED_EVENT_ID = 101;

// The system log's event id of an audit event: 1 to 13 by the event, 99 for any other.
std::uint32_t audit_event_id(std::string_view event);
// Every id that audit records and the head's failure are written under.
std::vector<std::uint32_t> audit_event_ids();

class AuditTrail {
public:
    explicit AuditTrail(const std::filesystem::path& data_dir);

    // Creates key.bin with 32 strong random bytes when it is missing; never replaces a key.
    // Throws when the key that is there may be read or written by another account.
    void ensure_key() const;

    // Takes up the trail at start, before the first append, and says how the head was found:
    // "loaded" (it seals the whole trail), "behind" (whole records follow what it seals, as a
    // stop between an append and the head's update leaves them; they are taken into the chain),
    // "missing", "damaged" (not a head, or not sealed under the key) or "truncated" (it seals
    // more than the trail holds). In the last three cases the chain is built anew from the trail
    // as it is, and the start record says so. Throws when the key cannot be read.
    std::string open();

    // Appends one record and then replaces the head. Throws when the key cannot be read or is not 32 bytes
    // long, or when the trail cannot be written; a head that cannot be replaced is reported to the system log only,
    // as the record itself is written.
    void append(const std::string& event, const Json& detail);

    // ISO 8601 in UTC with six fraction digits, which are left out on a whole second.
    static std::string timestamp(std::chrono::system_clock::time_point when);

    // The sealed record for the given moment and key: ts, event, detail, mac.
    static Json seal(const std::string& ts, const std::string& event, const Json& detail,
                     const std::string& key);

private:
    // Takes into the chain whatever the trail holds beyond what was folded: records appended
    // after the head's last update, or the bytes of a failed write. REQUIRES: append_mutex_.
    void catch_up();

    // Anything but exactly 32 bytes is a damaged key, and nothing is sealed with it.
    std::string read_key() const;

    std::filesystem::path key_path_;
    std::filesystem::path trail_path_;
    std::filesystem::path head_path_;
    std::mutex append_mutex_;  // one writer at a time, on every platform
    TrailFold fold_;           // guarded by append_mutex_: the chain over the trail's bytes
};

}  // namespace vorn
