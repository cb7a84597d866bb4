#include "audit_verify.h"

#include <algorithm>
#include <array>

#include "crypto.h"
#include "json_text.h"

namespace vorn::audit_verify {
namespace {

constexpr std::array<const char*, 4> MEMBERS = {"ts", "event", "detail", "mac"};

bool is_lower_hex_digest(const Json& mac) {
    if (!mac.is_string()) return false;
    const auto& text = mac.get_ref<const std::string&>();
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Why one whole line (without its line end) fails, or empty when it verifies.
std::string check_record(std::string_view key, std::string_view line) {
    const auto parsed = parse_json(line);
    if (!parsed) return "bad JSON";
    if (!parsed->is_object()) return "not a JSON object";
    const Json& record = *parsed;
    for (const char* member : MEMBERS) {
        if (!record.contains(member)) return std::string("missing member ") + member;
    }
    if (record.size() != MEMBERS.size()) {
        for (const auto& [name, value] : record.items()) {
            if (std::find(MEMBERS.begin(), MEMBERS.end(), name) == MEMBERS.end()) {
                return "unexpected member " + name;
            }
        }
    }
    if (!record["ts"].is_string()) return "bad member ts";
    if (!record["event"].is_string()) return "bad member event";
    if (!record["detail"].is_object()) return "bad member detail";
    if (!is_lower_hex_digest(record["mac"])) return "bad member mac";
    // The code covers the members in sorted form, whatever order the line holds them in.
    const Json sealed = {
        {"ts", record["ts"]}, {"event", record["event"]}, {"detail", record["detail"]}};
    if (crypto::hmac_sha256_hex(key, to_sorted_line(sealed)) != record["mac"])
        return "MAC mismatch";
    return {};
}

}  // namespace

Report verify(std::string_view key, std::string_view trail) {
    Report report;
    std::size_t number = 0;
    while (!trail.empty()) {
        ++number;
        ++report.records;
        const std::size_t end = trail.find('\n');
        if (end == std::string_view::npos) {
            // The service writes each record with its line end in one write: a line without one
            // was cut off.
            report.failures.push_back({number, "partial last line"});
            break;
        }
        std::string_view line = trail.substr(0, end);
        trail.remove_prefix(end + 1);
        if (line.empty() || line.back() != '\r') {
            report.failures.push_back({number, "line end is not CR LF"});
            continue;
        }
        line.remove_suffix(1);
        if (std::string reason = check_record(key, line); !reason.empty()) {
            report.failures.push_back({number, std::move(reason)});
        }
    }
    return report;
}

std::string format(const Report& report) {
    std::string text;
    for (const auto& failure : report.failures) {
        text += "line " + std::to_string(failure.line) + ": " + failure.reason + "\n";
    }
    text += std::to_string(report.records) + " records, " + std::to_string(report.failures.size()) +
            " failed\n";
    return text;
}

}  // namespace vorn::audit_verify
