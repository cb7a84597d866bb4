/*
 * Turns the record of the last block into the JSON reply for one view. Each list passes through
 * one ReportLists object, which shortens it or replaces it by its count and remembers what was
 * dropped. The failed steps are gathered first, from flags and error lists, then placed in the
 * report beside the lists themselves. The note on dropped entries is written last, because it
 * covers both.
 */
#include "block_report.h"

#include "list_bound.h"

namespace vorn {
namespace {

// Builds the report's members in the given view: lists whole, cut, or as counts.
class ReportLists {
public:
    explicit ReportLists(BlockReport::View view) : view_(view) {}

    // The result changes type with the view: a number under COUNTS, an array otherwise. A count
    // drops nothing, so COUNTS never leaves an entry in omitted_.
    Json list(const char* name, const Json& entries) {
        if (view_ == BlockReport::View::COUNTS) return entries.size();
        BoundedList bounded = bound_list(
            entries, view_ == BlockReport::View::FULL ? FULL_REPORT_LIST_BYTES : REPORT_LIST_BYTES);
        if (bounded.omitted > 0) omitted_[name] = bounded.omitted;
        return std::move(bounded.kept);
    }

    // Named "failed_steps.<step>" among the omitted counts.
    Json step(const char* step, const Json& errors) {
        // The prefix keeps two cuts apart: the errors of step "program_rules" count under
        // "failed_steps.program_rules", the top-level list of paths under "program_rules".
        return Json{{"step", step}, {"errors", list((std::string("failed_steps.") + step).c_str(), errors)}};
    }

    // Call this after the last list() or step(): a cut made later would be missing from the
    // report.
    void close(Json& report) const {
        if (omitted_.empty()) return;
        report["omitted"] = omitted_;
        report["full_lists"] = "in memory; {\"op\": \"report\", \"full\": true} from an administrator";
    }

private:
    const BlockReport::View view_;
    Json omitted_ = Json::object();
};

Json texts(const std::vector<std::string>& items) {
    Json list = Json::array();
    for (const std::string& item : items) list.push_back(item);
    return list;
}

}  // namespace

Json BlockReport::to_json(View view) const {
    ReportLists lists(view);
    Json failed = Json::array();
    // These errors appear twice: here as "path: error" text, and below as the original objects in
    // program_rule_errors.
    if (!program_rule_errors.empty()) {
        Json errors = Json::array();
        for (const Json& error : program_rule_errors) {
            errors.push_back(error["path"].get<std::string>() + ": " + error["error"].get<std::string>());
        }
        failed.push_back(lists.step("program_rules", errors));
    }
    // Returns before the checks below, since a start leaves address_rules_ok and model_servers_ok
    // at false and would be reported as two failed steps.
    if (at_service_start) {
        Json report{{"at", at},
                    {"service_start", true},
                    {"program_rules", lists.list("program_rules", program_rules)},
                    {"program_rule_errors", lists.list("program_rule_errors", program_rule_errors)},
                    {"failed_steps", failed}};
        if (!firewall.empty()) report["firewall"] = firewall;
        lists.close(report);
        return report;
    }
    if (!enterprise_endpoint_errors.empty()) {
        failed.push_back(lists.step("enterprise_endpoints", texts(enterprise_endpoint_errors)));
    }
    // With a sequence error, that error alone explains the missing addresses.
    if (no_endpoint_resolved && sequence_error.empty()) {
        failed.push_back(lists.step(
            "endpoint_resolution",
            Json::array({"no AI endpoint name resolved to an address; is name resolution available?"})));
    }
    // A sequence that ended early may never have set the two flags tested in the else branch, so
    // their false values prove no failure of their own.
    if (!sequence_error.empty()) {
        failed.push_back(lists.step("block_sequence", Json::array({sequence_error})));
    } else {
        if (!address_rules_ok) {
            Json errors = Json::array();
            for (const Json& error : address_rule_errors) {
                errors.push_back(error["stage"].get<std::string>() + ": " + error["error"].get<std::string>());
            }
            failed.push_back(lists.step("address_rules", errors));
        }
        if (!model_servers_ok) {
            Json errors = Json::array();
            for (const auto& [process, error] : model_server_errors) errors.push_back(process + ": " + error);
            // A discovery that failed stops nothing and names no process.
            if (errors.empty()) errors.push_back("the running model servers could not be listed");
            failed.push_back(lists.step("model_servers", errors));
        }
    }
    Json report{{"at", at},
                {"program_rules", lists.list("program_rules", program_rules)},
                {"program_rule_errors", lists.list("program_rule_errors", program_rule_errors)},
                {"addresses", addresses},
                {"enterprise_endpoints", lists.list("enterprise_endpoints", texts(enterprise_endpoints))},
                {"model_servers_stopped", lists.list("model_servers_stopped", texts(model_servers_stopped))},
                {"failed_steps", failed}};
    // Present only when above zero, so a reader must take its absence as none left out.
    if (program_rules_left_out > 0) report["program_rules_left_out"] = program_rules_left_out;
    if (!firewall.empty()) report["firewall"] = firewall;
    lists.close(report);
    return report;
}

}  // namespace vorn
