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

std::string failure_words(const Json& step) {
    const std::string name = as_text(step.value("step", Json("")));
    const std::size_t errors = list_of(step, "errors").size();
    if (name == "program_rules") return plural(errors, "application rule failed", "application rules failed");
    if (name == "enterprise_endpoints") return "enterprise endpoints not resolved";
    if (name == "address_rules") return "address rules failed";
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
    summary.applications = list_of(report, "program_rules").size();
    summary.addresses = count_of(report, "addresses");
    summary.model_servers_stopped = list_of(report, "model_servers_stopped").size();
    for (const Json& step : list_of(report, "failed_steps")) summary.failures.push_back(failure_words(step));
    return summary;
}

std::string block_report_text(const Json& report) {
    if (!report.is_object()) return "No block has run since the service started.\n";
    std::string out = "Last block at " + as_text(report.value("at", Json(""))) + "\n";
    add_section(out, "Program rules", list_of(report, "program_rules"));
    if (const Json& errors = list_of(report, "program_rule_errors"); !errors.empty()) {
        out += "Program rules that failed (" + std::to_string(errors.size()) + "):\n";
        for (const Json& error : errors) {
            out += "  " + as_text(error.value("path", Json(""))) + ": " + as_text(error.value("error", Json(""))) + "\n";
        }
    }
    out += "Addresses blocked: " + std::to_string(count_of(report, "addresses")) + "\n";
    add_section(out, "Enterprise endpoints", list_of(report, "enterprise_endpoints"));
    add_section(out, "Model servers stopped", list_of(report, "model_servers_stopped"));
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
