#include "block_report.h"

namespace vorn {

Json BlockReport::to_json() const {
    Json failed = Json::array();
    const auto add = [&](const char* step, const Json& errors) {
        failed.push_back(Json{{"step", step}, {"errors", errors}});
    };
    if (!program_rule_errors.empty()) {
        Json errors = Json::array();
        for (const Json& error : program_rule_errors) {
            errors.push_back(error["path"].get<std::string>() + ": " + error["error"].get<std::string>());
        }
        add("program_rules", errors);
    }
    if (at_service_start) {
        return Json{{"at", at},
                    {"service_start", true},
                    {"program_rules", program_rules},
                    {"program_rule_errors", program_rule_errors},
                    {"failed_steps", failed}};
    }
    if (!enterprise_endpoint_errors.empty()) add("enterprise_endpoints", enterprise_endpoint_errors);
    if (no_endpoint_resolved && sequence_error.empty()) {
        add("endpoint_resolution",
            Json::array({"no AI endpoint name resolved to an address; is name resolution available?"}));
    }
    if (!sequence_error.empty()) {
        add("block_sequence", Json::array({sequence_error}));
    } else {
        if (!address_rules_ok) {
            Json errors = Json::array();
            for (const Json& error : address_rule_errors) {
                errors.push_back(error["stage"].get<std::string>() + ": " + error["error"].get<std::string>());
            }
            add("address_rules", errors);
        }
        if (!model_servers_ok) {
            Json errors = Json::array();
            for (const auto& [process, error] : model_server_errors) errors.push_back(process + ": " + error);
            // A discovery that failed stops nothing and names no process.
            if (errors.empty()) errors.push_back("the running model servers could not be listed");
            add("model_servers", errors);
        }
    }
    return Json{{"at", at},
                {"program_rules", program_rules},
                {"program_rule_errors", program_rule_errors},
                {"addresses", addresses},
                {"enterprise_endpoints", enterprise_endpoints},
                {"model_servers_stopped", model_servers_stopped},
                {"failed_steps", failed}};
}

}  // namespace vorn
