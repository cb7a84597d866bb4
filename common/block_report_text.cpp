#include "block_report_text.h"

namespace vorn {
namespace {

std::string as_text(const Json& value) { return value.is_string() ? value.get<std::string>() : to_line(value); }

const Json& list_of(const Json& report, const char* name) {
    static const Json EMPTY = Json::array();
    const auto member = report.find(name);
    return member != report.end() && member->is_array() ? *member : EMPTY;
}

std::size_t count_of(const Json& report, const char* name) {
    const auto member = report.find(name);
    return member != report.end() && member->is_number_unsigned() ? member->get<std::size_t>() : 0;
}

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
        if (!v4 && !v6) return "address rules failed";
        ipv4 = ipv4 || v4;
        ipv6 = ipv6 || v6;
    }
    if (ipv4 != ipv6) return ipv4 ? "IPv4 address rule failed" : "IPv6 address rule failed";
    return "address rules failed";
}

std::string failure_words(const Json& step) {
    const std::string name = as_text(step.value("step", Json("")));
    const std::size_t errors = list_of(step, "errors").size();
    if (name == "program_rules") return plural(errors, "application rule failed", "application rules failed");
    if (name == "enterprise_endpoints") return "enterprise endpoints not resolved";
    if (name == "endpoint_resolution") return "no endpoint resolved";
    if (name == "address_rules") return address_rule_words(list_of(step, "errors"));
    if (name == "model_servers") return "model servers not all stopped";
    if (name == "block_sequence") return "block ended early";
    return name + " failed";
}

void add_section(std::string& out, const char* title, const Json& items) {
    out += std::string(title) + " (" + std::to_string(items.size()) + "):\n";
    for (const Json& item : items) out += "  " + as_text(item) + "\n";
}

}  // namespace

std::optional<BlockSummary> summarize_block_report(const Json& report) {
    if (!report.is_object()) return std::nullopt;
    BlockSummary summary;
    summary.at = as_text(report.value("at", Json("")));
    summary.at_service_start = report.value("service_start", Json(false)) == true;
    summary.applications = list_of(report, "program_rules").size();
    summary.addresses = count_of(report, "addresses");
    summary.model_servers_stopped = list_of(report, "model_servers_stopped").size();
    for (const Json& step : list_of(report, "failed_steps")) summary.failures.push_back(failure_words(step));
    return summary;
}

std::string block_report_text(const Json& report) {
    if (!report.is_object()) return "No block has run since the service started.\n";
    const bool at_start = report.value("service_start", Json(false)) == true;
    std::string out = at_start ? "The service started in BLOCKED at " + as_text(report.value("at", Json(""))) +
                                     " and re-created the program rules\n"
                               : "Last block at " + as_text(report.value("at", Json(""))) + "\n";
    add_section(out, "Program rules", list_of(report, "program_rules"));
    if (const Json& errors = list_of(report, "program_rule_errors"); !errors.empty()) {
        out += "Program rules that failed (" + std::to_string(errors.size()) + "):\n";
        for (const Json& error : errors) {
            out += "  " + as_text(error.value("path", Json(""))) + ": " + as_text(error.value("error", Json(""))) + "\n";
        }
    }
    if (at_start) {
        out += "Address rules and model servers: kept by the background enforcement, every 2 s\n";
    } else {
        out += "Addresses blocked: " + std::to_string(count_of(report, "addresses")) + "\n";
        add_section(out, "Enterprise endpoints", list_of(report, "enterprise_endpoints"));
        add_section(out, "Model servers stopped", list_of(report, "model_servers_stopped"));
    }
    const Json& failed = list_of(report, "failed_steps");
    if (failed.empty()) return out + "Failed steps: none\n";
    out += "Failed steps (" + std::to_string(failed.size()) + "):\n";
    for (const Json& step : failed) {
        for (const Json& error : list_of(step, "errors")) {
            out += "  " + as_text(step.value("step", Json(""))) + ": " + as_text(error) + "\n";
        }
    }
    return out;
}

}  // namespace vorn
