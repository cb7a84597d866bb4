/*
 * Turns the JSON report of a block into a short summary and into a full text for a terminal. Both
 * read the report through small helpers that accept a missing member, a whole list, a cut list
 * with an omitted count, or a bare number, so one path serves reports of different detail. Strings
 * from the report pass through as_text, and those printed in the full text are escaped by
 * visible_text before they reach the output. Nothing is kept between calls, and the report is only
 * read.
 */
#include "block_report_text.h"

#include <utility>

namespace vorn {
namespace {

// The code point of the UTF-8 sequence at the start of `text` and its length, or nothing when
// it is no valid sequence.
std::optional<std::pair<char32_t, std::size_t>> decode_one(std::string_view text) {
    // The cast matters because char may be signed, and a byte such as 0xE2 would then compare as
    // negative. `text` must not be empty, as byte 0 is read before any length check.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char first = byte(0);
    // The leading bits give the length; a continuation byte or an invalid lead gives 0. A sequence
    // cut off by the end of the text is refused on the next line, before its missing bytes are
    // read.
    std::size_t length = first < 0x80 ? 1 : (first >> 5) == 0x6 ? 2 : (first >> 4) == 0xE ? 3 : (first >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || length > text.size()) return std::nullopt;
    // The mask keeps the payload bits of the first byte, and each later byte adds six. E2 82 AC:
    // 0xE2 & 0x0F is 2, then 0x82, then 0x20AC.
    char32_t code = length == 1 ? first : first & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
        code = (code << 6) | (byte(i) & 0x3F);
    }
    // Smallest code point allowed per length, indexed by length. It rejects overlong forms: C0 80
    // decodes to 0, below 0x80. Surrogates and values past 0x10FFFF aren't valid UTF-8 either.
    static constexpr char32_t SMALLEST[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < SMALLEST[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
    return std::pair{code, length};
}

// True for control characters other than line feed and tab, for DEL and the C1 range, and for the
// Unicode marks that change text direction.
bool acts_on_display(char32_t code) {
    return (code < 0x20 && code != '\n' && code != '\t') || (code >= 0x7F && code <= 0x9F) || code == 0x061C ||
           code == 0x200E || code == 0x200F || (code >= 0x202A && code <= 0x202E) ||
           (code >= 0x2066 && code <= 0x2069);
}

// Pads with zeros to exactly `digits` and drops anything higher: 0x1b with 2 digits gives "1b".
// The largest code acts_on_display accepts is 0x2069, so four digits are enough.
std::string hex(unsigned value, int digits) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += HEX[(value >> shift) & 0xF];
    return out;
}

// A string comes back without quotes; another type is serialised, so an unexpected value is shown
// instead of throwing.
std::string as_text(const Json& value) { return value.is_string() ? value.get<std::string>() : to_line(value); }

// EMPTY is static so that the returned reference stays valid when the member is missing or no
// array. Otherwise it points into the report, which must outlive it.
const Json& list_of(const Json& report, const char* name) {
    static const Json EMPTY = Json::array();
    const auto member = report.find(name);
    return member != report.end() && member->is_array() ? *member : EMPTY;
}

// A missing, negative, fractional or non-numeric member counts as 0.
std::size_t count_of(const Json& report, const char* name) {
    const auto member = report.find(name);
    return member != report.end() && member->is_number_unsigned() ? member->get<std::size_t>() : 0;
}

// The entries the service left out of a list cut to its reply bound ("omitted": {name: count}).
std::size_t omitted_of(const Json& report, const std::string& name) {
    const auto omitted = report.find("omitted");
    if (omitted == report.end() || !omitted->is_object()) return 0;
    return count_of(*omitted, name.c_str());
}

// The number of entries of a list: given whole, cut (plus what was left out), or as a count
// (the report of a caller who is no administrator).
std::size_t size_of(const Json& report, const char* name, const std::string& omitted_name) {
    const auto member = report.find(name);
    if (member == report.end()) return 0;
    // Has to come before list_of, which would turn a number into an empty list. For a cut list,
    // 200 entries and an omitted count of 50 give 250.
    if (member->is_number_unsigned()) return member->get<std::size_t>();
    return list_of(report, name).size() + omitted_of(report, omitted_name);
}

// For lists whose omitted count is stored under the list's own name.
std::size_t size_of(const Json& report, const char* name) { return size_of(report, name, name); }

std::string plural(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// "IPv6 address rule failed" when every error is of one family's rule ("create_ipv6_rule: ...").
std::string address_rule_words(const Json& errors) {
    bool ipv4 = false;
    bool ipv6 = false;
    for (const Json& error : errors) {
        const std::string text = as_text(error);
        const bool v4 = text.find("_ipv4_rule:") != std::string::npos;
        const bool v6 = text.find("_ipv6_rule:") != std::string::npos;
        // One error with neither marker is enough for the general wording. Errors of both
        // families, or no listed errors at all, leave the flags equal and end in the same words.
        if (!v4 && !v6) return "address rules failed";
        ipv4 = ipv4 || v4;
        ipv6 = ipv6 || v6;
    }
    if (ipv4 != ipv6) return ipv4 ? "IPv4 address rule failed" : "IPv6 address rule failed";
    return "address rules failed";
}

std::string failure_words(const Json& report, const Json& step) {
    const std::string name = as_text(step.value("step", Json("")));
    // Errors cut from a step are counted in the report, not in the step, under a dotted key such
    // as "failed_steps.program_rules". Three listed and two omitted read "5 application rules
    // failed".
    const std::size_t errors = size_of(step, "errors") + omitted_of(report, "failed_steps." + name);
    if (name == "program_rules") return plural(errors, "application rule failed", "application rules failed");
    if (name == "enterprise_endpoints") return "enterprise endpoints not resolved";
    if (name == "endpoint_resolution") return "no endpoint resolved";
    if (name == "address_rules") return address_rule_words(list_of(step, "errors"));
    if (name == "model_servers") return "model servers not all stopped";
    if (name == "block_sequence") return "block ended early";
    // A step not named above still gets words, so it isn't lost from the summary.
    return name + " failed";
}

// Text that came from other programs (process paths, error texts) is printed only once its
// control characters are made visible: they could move the cursor, retitle a terminal or
// reorder what is shown.
// Within a list a line feed would start a line that looks like an entry of its own.
std::string shown(const std::string& text) {
    std::string out;
    // Going byte by byte is fine because a line feed never occurs inside a multi-byte UTF-8
    // sequence.
    for (const char c : visible_text(text)) out += c == '\n' ? std::string("\\x0a") : std::string(1, c);
    return out;
}

void add_more(std::string& out, std::size_t omitted) {
    if (omitted > 0) out += "  and " + std::to_string(omitted) + " more\n";
}

void add_section(std::string& out, const Json& report, const char* title, const char* name) {
    // The heading has the full count, including omitted entries. A report that holds a bare number
    // prints the heading with no lines under it.
    out += std::string(title) + " (" + std::to_string(size_of(report, name)) + "):\n";
    for (const Json& item : list_of(report, name)) out += "  " + shown(as_text(item)) + "\n";
    add_more(out, omitted_of(report, name));
}

}  // namespace

std::string visible_text(std::string_view text) {
    std::string out;
    while (!text.empty()) {
        const auto decoded = decode_one(text);
        if (!decoded) {
            // One byte is escaped and decoding resumes at the next, so the loop always moves on
            // and valid text after a bad byte is kept.
            out += "\\x" + hex(static_cast<unsigned char>(text[0]), 2);
            text.remove_prefix(1);
            continue;
        }
        const auto [code, length] = *decoded;
        if (!acts_on_display(code)) {
            out.append(text.substr(0, length));
        } else if (code < 0x80) {
            out += "\\x" + hex(code, 2);
        } else {
            out += "\\u" + hex(code, 4);
        }
        text.remove_prefix(length);
    }
    return out;
}

std::optional<BlockSummary> summarize_block_report(const Json& report) {
    if (!report.is_object()) return std::nullopt;
    BlockSummary summary;
    summary.at = as_text(report.value("at", Json("")));
    // Comparing as Json means a value that is no boolean counts as false instead of throwing.
    summary.at_service_start = report.value("service_start", Json(false)) == true;
    summary.applications = size_of(report, "program_rules");
    summary.addresses = count_of(report, "addresses");
    summary.model_servers_stopped = size_of(report, "model_servers_stopped");
    for (const Json& step : list_of(report, "failed_steps")) summary.failures.push_back(failure_words(report, step));
    // The rules are all made, yet the firewall may not apply them: that outweighs every step.
    if (const std::string firewall = as_text(report.value("firewall", Json("enforced"))); firewall != "enforced") {
        // A report without a firewall member counts as enforced and adds no failure.
        summary.failures.push_back("firewall " + shown(firewall));
    }
    return summary;
}

std::string block_report_text(const Json& report) {
    if (!report.is_object()) return "No block has run since the service started.\n";
    const bool at_start = report.value("service_start", Json(false)) == true;
    const std::string at = shown(as_text(report.value("at", Json(""))));
    std::string out = at_start ? "The service started in BLOCKED at " + at + " and re-created the program rules\n"
                               : "Last block at " + at + "\n";
    if (report.contains("firewall")) out += "Firewall: " + shown(as_text(report["firewall"])) + "\n";
    add_section(out, report, "Program rules", "program_rules");
    // Unlike the other sections, this one is left out when it would be empty.
    if (const std::size_t failed_rules = size_of(report, "program_rule_errors"); failed_rules > 0) {
        out += "Program rules that failed (" + std::to_string(failed_rules) + "):\n";
        for (const Json& error : list_of(report, "program_rule_errors")) {
            out += "  " + shown(as_text(error.value("path", Json(""))) + ": " + as_text(error.value("error", Json("")))) + "\n";
        }
        add_more(out, omitted_of(report, "program_rule_errors"));
    }
    // A start in BLOCKED shows one fixed line here in place of the address and model server
    // sections.
    if (at_start) {
        out += "Address rules and model servers: kept by the background enforcement, every 2 s\n";
    } else {
        out += "Addresses blocked: " + std::to_string(count_of(report, "addresses")) + "\n";
        add_section(out, report, "Enterprise endpoints", "enterprise_endpoints");
        add_section(out, report, "Model servers stopped", "model_servers_stopped");
    }
    const Json& failed = list_of(report, "failed_steps");
    if (failed.empty()) {
        out += "Failed steps: none\n";
    } else {
        out += "Failed steps (" + std::to_string(failed.size()) + "):\n";
        for (const Json& step : failed) {
            const std::string name = shown(as_text(step.value("step", Json(""))));
            const Json& errors = step.value("errors", Json());
            // A number stands in for the error texts in a reduced report. list_of would see it as
            // empty and the step would print nothing.
            if (errors.is_number_unsigned()) {
                out += "  " + name + ": " + plural(errors.get<std::size_t>(), "error", "errors") + "\n";
                continue;
            }
            for (const Json& error : list_of(step, "errors")) out += "  " + name + ": " + shown(as_text(error)) + "\n";
            add_more(out, omitted_of(report, "failed_steps." + name));
        }
    }
    // The rules given as a number mark the reduced report, so the reader is told why the lists are
    // missing.
    if (report.value("program_rules", Json()).is_number()) {
        out += "Paths, endpoints and error texts are shown to administrators only.\n";
    }
    if (report.contains("full_lists")) out += "Every entry: vorn-ctl report --full (administrators).\n";
    return out;
}

}  // namespace vorn
