#pragma once
// The audit trail: append-only records in audit.jsonl, each sealed with HMAC-SHA256 under the
// installation's key in key.bin, and the sealed head audit.head (audit_head.h), replaced after
// every write so that it always seals a whole prefix of the trail. Each record also goes to the
// system log, where administrators look; the file stays the record of truth.
//
// Records are written in groups by one writer thread: it takes every record waiting, seals
// them in order, appends them with one write and then replaces the head once for the group. A
// record counts as written only once that write has returned, so nobody is told of a record
// that is not in the file. Safe to call from any thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "audit_head.h"
#include "json_text.h"

namespace vorn {

// The system log's event id of the message that the head could not be replaced (the ids of the
// records' events are audit_event_id's).
inline constexpr std::uint32_t AUDIT_HEAD_FAILED_EVENT_ID = 101;

// How long the key read from key.bin is used before the file is read again: a key removed while
// the service runs fails every record from at most this much later on.
inline constexpr std::chrono::seconds AUDIT_KEY_RECHECK_PERIOD{1};

// The trail is rotated once audit.jsonl holds this many bytes (audit_files.h), and this many
// rotated files are kept: 128 MiB of records besides the file written to. Tests make files
// smaller with VORN_AUDIT_ROTATE_BYTES; only a smaller size is taken.
inline constexpr std::uintmax_t MAX_TRAIL_FILE_BYTES = 16 * 1024 * 1024;
inline constexpr std::size_t KEPT_TRAIL_FILES = 8;

// The system log's event id of an audit event: 1 to 13 by the event, 99 for any other.
std::uint32_t audit_event_id(std::string_view event);
// Every id that audit records and the head's failure are written under.
std::vector<std::uint32_t> audit_event_ids();

class AuditTrail {
public:
    // Called on the writer thread once the record is in the file (null), or with why it is not.
    using Written = std::function<void(std::exception_ptr failure)>;

    explicit AuditTrail(const std::filesystem::path& data_dir);
    AuditTrail(const AuditTrail&) = delete;
    AuditTrail& operator=(const AuditTrail&) = delete;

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

    // Appends one record and returns once it is in the file and the head seals it. Throws when
    // the key cannot be read or is not 32 bytes long, or when the trail cannot be written; a
    // head that cannot be replaced is reported to the system log only, as the record itself is
    // written.
    void append(const std::string& event, const Json& detail);

    // Hands one record to the writer and returns at once; `written` says how it went, as
    // append's return or failure would, as soon as the record is in the file: the head's
    // replacement for its group may still be under way. It runs on the writer thread, so it
    // must not append and wait itself.
    void append_then(std::string event, Json detail, Written written);

    // ISO 8601 in UTC with six fraction digits, which are left out on a whole second.
    static std::string timestamp(std::chrono::system_clock::time_point when);

    // The sealed record for the given moment and key: ts, event, detail, mac.
    static Json seal(const std::string& ts, const std::string& event, const Json& detail,
                     const std::string& key);

private:
    struct Waiting {
        std::string event;
        Json detail;
        Written written;
        bool waits_for_head;  // told once the head seals the record too, not once it is written
    };

    void enqueue(Waiting record);

    // Until stopped, and then until no record is left waiting.
    void write_loop(std::stop_token stop);
    // Seals the group's records and appends them with one write. The lines written go to
    // `lines`; when they cannot be written, the failure goes to `failures` for every record and
    // `lines` stays empty. REQUIRES: write_mutex_.
    void write_group(const std::vector<Waiting>& group, std::vector<std::exception_ptr>& failures,
                     std::vector<std::string>& lines);
    // When audit.jsonl has reached its size, renames it to the next rotated file and drops the
    // oldest files past KEPT_TRAIL_FILES; the group then begins with the records that say so.
    // A rename that fails leaves the trail as it is, to be tried with the next group.
    // REQUIRES: write_mutex_.
    void rotate_if_full();
    // The sealed lines (with CR LF) that begin a file rotation began, and the fold they start.
    // REQUIRES: write_mutex_, a rotation pending.
    std::string rotation_records(const std::string& key, TrailFold& fold);
    // Replaces audit.head with the seal of what was folded; a failure goes to the system log.
    // REQUIRES: write_mutex_.
    void replace_head();
    // Takes into the chain whatever the trail holds beyond what was folded: records appended
    // by an earlier run after its head's last update, or the bytes of a failed write.
    // REQUIRES: write_mutex_.
    void catch_up();
    // The key, read again when it was last read longer ago than AUDIT_KEY_RECHECK_PERIOD.
    // REQUIRES: write_mutex_.
    const std::string& current_key();
    // Anything but exactly 32 bytes is a damaged key, and nothing is sealed with it.
    std::string read_key() const;

    std::filesystem::path key_path_;
    std::filesystem::path trail_path_;
    std::filesystem::path head_path_;

    std::mutex queue_mutex_;
    std::condition_variable_any queue_wake_;
    std::vector<Waiting> queue_;  // guarded by queue_mutex_; in arrival order
    bool writer_asleep_ = false;  // guarded by queue_mutex_: the writer waits for queue_wake_

    std::mutex write_mutex_;  // held by the writer for a group, and by open()
    TrailFold fold_;          // guarded by write_mutex_: the chain over the trail's bytes
    std::string key_;         // guarded by write_mutex_; empty until read, or after a failed read
    std::chrono::steady_clock::time_point key_read_at_{};  // guarded by write_mutex_
    const std::uintmax_t rotate_bytes_;
    // Guarded by write_mutex_: the rotated file that audit.jsonl became, while the new
    // audit.jsonl does not yet begin with the record that says so; and the files dropped since.
    std::string rotated_into_;
    std::vector<std::string> dropped_files_;

    // Last: started when everything else exists, and on destruction stopped and joined first,
    // after it has written the records still waiting.
    std::jthread writer_;
};

}  // namespace vorn
