/*
 * Folds the trail's lines into an HMAC chain, and writes or checks the sealed text that records
 * where the chain stands. Writing and reading both compute the MAC over head_members() in sorted
 * form, so a member added there changes what every existing head must match.
 */
#include "audit_head.h"

#include "crypto.h"
#include "json_text.h"

namespace vorn {
namespace {

constexpr std::string_view CHAIN_LABEL = "VORN audit chain";

Json head_members(const AuditHead& head) {
    return Json{{"records", head.records}, {"bytes", head.bytes}, {"chain", head.chain}, {"last", head.last}};
}

// An empty mac passes here too, but it can never equal the 64 digits computed in read_head().
bool is_digest_or_empty(const Json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    return text.empty() ||
           (text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos);
}

}  // namespace

// A record with a mac is represented by that value alone; a line that is no such record counts
// with its whole text, so damaged lines still enter the chain.
std::string line_fingerprint(std::string_view line) {
    if (const auto record = parse_json(line); record && record->is_object()) {
        if (const auto mac = record->find("mac"); mac != record->end() && mac->is_string()) {
            return crypto::hmac_sha256_hex(CHAIN_LABEL, mac->get_ref<const std::string&>());
        }
    }
    return crypto::hmac_sha256_hex(CHAIN_LABEL, line);
}

void TrailFold::feed(std::string_view bytes) {
    // Counts every byte fed, including line ends and an unfinished last line, so bytes may run
    // ahead of what records and chain cover.
    head_.bytes += bytes.size();
    while (!bytes.empty()) {
        const std::size_t end = bytes.find('\n');
        if (end == std::string_view::npos) {
            // Kept for the next call, so the pieces may be cut anywhere: "ab" and then "c\r\n"
            // make one record, "abc", and 5 bytes.
            partial_ += bytes;
            return;
        }
        std::string line = std::move(partial_);
        partial_.clear();
        line += bytes.substr(0, end);
        bytes.remove_prefix(end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        head_.last = line_fingerprint(line);
        // The old chain goes into the new one, so changing, removing or reordering an earlier line
        // alters every later value.
        head_.chain = crypto::hmac_sha256_hex(CHAIN_LABEL, head_.chain + head_.last);
        ++head_.records;
    }
}

std::string head_file_text(const AuditHead& head, std::string_view key) {
    Json sealed = head_members(head);
    const std::string mac = crypto::hmac_sha256_hex(key, to_sorted_line(sealed));
    sealed["mac"] = mac;
    return to_indented(sealed);
}

std::variant<AuditHead, std::string> read_head(std::string_view text, std::string_view key) {
    const auto parsed = parse_json(text);
    // Exactly five members, all required by name below, so a head with an additional one is
    // damaged rather than partly unsealed.
    if (!parsed || !parsed->is_object() || parsed->size() != 5) return std::string("damaged");
    const Json& head = *parsed;
    for (const char* count : {"records", "bytes"}) {
        if (!head.contains(count) || !head[count].is_number_unsigned()) return std::string("damaged");
    }
    for (const char* digest : {"chain", "last", "mac"}) {
        if (!head.contains(digest) || !is_digest_or_empty(head[digest])) return std::string("damaged");
    }
    const AuditHead read{head["records"].get<std::uint64_t>(), head["bytes"].get<std::uint64_t>(),
                         head["chain"].get<std::string>(), head["last"].get<std::string>()};
    if (crypto::hmac_sha256_hex(key, to_sorted_line(head_members(read))) != head["mac"]) {
        return std::string("MAC mismatch");
    }
    return read;
}

}  // namespace vorn
