#pragma once
// The audit trail: append-only records in audit.jsonl, each sealed with HMAC-SHA256 under the
// installation's key in key.bin. The service only writes the trail. Safe to call from any
// thread: every record reaches the file as one whole line.

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>

#include "json_text.h"

namespace vorn {

class AuditTrail {
public:
    explicit AuditTrail(const std::filesystem::path& data_dir);

    // Creates key.bin with 32 strong random bytes when it is missing; never replaces a key.
    // Throws when the key that is there may be read or written by another account.
    void ensure_key() const;

    // Appends one record. Throws when the key cannot be read or is not 32 bytes long, or when
    // the trail cannot be written.
    void append(const std::string& event, const Json& detail);

    // ISO 8601 in UTC with six fraction digits, which are left out on a whole second.
    static std::string timestamp(std::chrono::system_clock::time_point when);

    // The sealed record for the given moment and key: ts, event, detail, mac.
    static Json seal(const std::string& ts, const std::string& event, const Json& detail,
                     const std::string& key);

private:
    // Anything but exactly 32 bytes is a damaged key, and nothing is sealed with it.
    std::string read_key() const;

    std::filesystem::path key_path_;
    std::filesystem::path trail_path_;
    std::mutex append_mutex_;  // one writer at a time, on every platform
};

}  // namespace vorn
