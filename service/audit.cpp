#include "audit.h"

#include <cstdio>
#include <stdexcept>

#include "crypto.h"
#include "file_ops.h"
#include "file_security.h"

namespace vorn {

namespace {
constexpr std::size_t KEY_SIZE = 32;
}

AuditTrail::AuditTrail(const std::filesystem::path& data_dir)
    : key_path_(data_dir / "key.bin"), trail_path_(data_dir / "audit.jsonl") {}

void AuditTrail::ensure_key() const {
    if (private_file_present(key_path_)) return;
    create_private_file(key_path_, crypto::random_bytes(KEY_SIZE));
}

std::string AuditTrail::read_key() const {
    // Reading stops after one byte too many: a key file that never ends costs nothing.
    std::string key = read_file(key_path_, KEY_SIZE);
    if (key.size() != KEY_SIZE) {
        throw std::runtime_error("damaged audit key " + key_path_.string() + ": " +
                                 std::to_string(key.size()) + " bytes, not " +
                                 std::to_string(KEY_SIZE));
    }
    return key;
}

std::string AuditTrail::timestamp(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const auto micros = floor<microseconds>(when);
    const auto day = floor<days>(micros);
    const year_month_day date{day};
    const hh_mm_ss time{micros - day};
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    std::string ts = text;
    if (const auto fraction = time.subseconds().count(); fraction != 0) {
        std::snprintf(text, sizeof text, ".%06lld", static_cast<long long>(fraction));
        ts += text;
    }
    return ts + "+00:00";
}

Json AuditTrail::seal(const std::string& ts, const std::string& event, const Json& detail,
                      const std::string& key) {
    Json record = {{"ts", ts}, {"event", event}, {"detail", detail}};
    const std::string mac = crypto::hmac_sha256_hex(key, to_sorted_line(record));
    record["mac"] = mac;
    return record;
}

void AuditTrail::append(const std::string& event, const Json& detail) {
    const std::string ts = timestamp(std::chrono::system_clock::now());
    // The key is read for every record, so a key removed while running fails loudly.
    const Json record = seal(ts, event, detail, read_key());
    const std::string line = to_line(record) + "\r\n";
    std::lock_guard lock(append_mutex_);
    append_to_file(trail_path_, line);
}

}  // namespace vorn
