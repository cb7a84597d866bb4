// A block whose program rules, address rules and local-AI stop run side by side writes the
// records of doing them one after another: the same events in the same order with the same
// details, on a table of cases in which a different step is the slowest or fails.

#include <functional>

#include "service_fixture.h"

namespace vorn::test {
namespace {

const char* const ENABLED_STATE = "{\"mode\": \"ENABLED\", \"reason\": \"HUMAN_RESET\"}";

struct RecordsCase {
    std::string name;
    std::function<void(sim::StateFolder&, const std::filesystem::path& data)> setup;
    std::string reply;                                   // to the block
    std::vector<std::pair<std::string, Json>> records;  // the block's, in order
};

void PrintTo(const RecordsCase& row, std::ostream* out) { *out << row.name; }

void write(const std::filesystem::path& file, const Json& content) {
    std::ofstream(file, std::ios::binary) << to_indented(content);
}

std::string tool(int i) { return "C:\\Tools\\tool-" + std::to_string(10 + i) + ".exe"; }

Json block_detail(bool app_ok, bool api_ok, int addresses, Json endpoints, bool local_ok, Json stopped) {
    return Json{{"app_firewall_ok", app_ok}, {"api_firewall_ok", api_ok}, {"api_blocked", addresses},
                {"enterprise_endpoints", endpoints}, {"local_ai_ok", local_ok}, {"local_ai_stopped", stopped}};
}

const std::string OK_REPLY = R"({"ok": true, "mode": "BLOCKED", "reason": "HUMAN_EMERGENCY", "last": "NONE"})";

std::vector<RecordsCase> cases() {
    std::vector<RecordsCase> table;

    // Twelve rules take two rounds of PowerShell processes: the program rules end last.
    Json tools = Json::array();
    for (int i = 0; i < 12; ++i) tools.push_back(tool(i));
    table.push_back({"program_rules_slowest",
                     [tools](sim::StateFolder& machine, const std::filesystem::path& data) {
                         machine.add_process("koboldcpp.exe", "C:\\kobold\\koboldcpp.exe");
                         write(data / "enterprise_ai.json", Json{{"executable_paths", tools}});
                     },
                     OK_REPLY,
                     {{"AI_FIREWALL_BLOCK_SET", Json{{"blocked", tools}, {"errors", Json::array()}}},
                      {"BLOCK", block_detail(true, true, 3, Json::array(), true, {"koboldcpp"})}}});

    // Four model servers are stopped one after another: the local-AI stop ends last, and every
    // step has something to report.
    table.push_back({"local_ai_slowest_and_failures_in_every_step",
                     [](sim::StateFolder& machine, const std::filesystem::path& data) {
                         for (const char* name : {"koboldcpp", "llama", "llama-server", "text-generation-webui"})
                             machine.add_process(std::string(name) + ".exe", std::nullopt);
                         machine.update([](sim::Machine& m) {
                             m.faults.vanish_on_stop.push_back("llama");
                             m.faults.fail.push_back({"-Program 'D:\\B", 1, "", "Access is denied."});
                             m.faults.fail.push_back({"VORN - API BLOCK - IPv6", 1, "", "Firewall busy."});
                         });
                         write(data / "enterprise_ai.json",
                               Json{{"executable_paths", {"D:\\A\\a.exe", "D:\\B\\b.exe"}},
                                    {"api_endpoints", {"bad..name", "Chat.Test-AI.example"}}});
                     },
                     OK_REPLY,
                     {{"AI_FIREWALL_BLOCK_SET",
                       Json{{"blocked", {"D:\\A\\a.exe"}},
                            {"errors", {{{"path", "D:\\B\\b.exe"}, {"error", "Access is denied."}}}}}},
                      {"ENTERPRISE_ENDPOINT_ERROR", Json{{"error", "domain name has an empty label: bad..name"}}},
                      {"BLOCK", block_detail(false, false, 3, {"bad..name", "chat.test-ai.example"}, false,
                                             {"koboldcpp", "llama-server", "text-generation-webui"})}}});

    // An enterprise endpoint resolved after the catalogue: the address rules end last.
    table.push_back({"address_rules_slowest_with_enterprise_endpoints",
                     [](sim::StateFolder&, const std::filesystem::path& data) {
                         write(data / "enterprise_ai.json",
                               Json{{"api_endpoints", {"api.test-ai.example", "gone.test-ai.example"}}});
                     },
                     OK_REPLY,
                     {{"AI_FIREWALL_BLOCK_SET", Json{{"blocked", Json::array()}, {"errors", Json::array()}}},
                      {"BLOCK", block_detail(true, true, 3, {"api.test-ai.example", "gone.test-ai.example"}, true,
                                             Json::array())}}});

    // An unusable endpoint catalogue ends the block after the program rules, without BLOCK; the
    // model server the block stopped beside them is on record all the same.
    table.push_back({"unusable_catalogue",
                     [](sim::StateFolder& machine, const std::filesystem::path& data) {
                         machine.add_process("koboldcpp.exe", std::nullopt);
                         write(data / "ai_endpoints.json", Json{{"providers", {{"x", {"a..b"}}}}});
                         write(data / "enterprise_ai.json", Json{{"executable_paths", {"D:\\A\\a.exe"}},
                                                                 {"api_endpoints", {"bad..name"}}});
                     },
                     R"({"ok": false, "error": "BAD_REQUEST"})",
                     {{"AI_FIREWALL_BLOCK_SET", Json{{"blocked", {"D:\\A\\a.exe"}}, {"errors", Json::array()}}},
                      {"LOCAL_AI_STOP", Json{{"stopped", {"koboldcpp"}}, {"errors", Json::array()}}}}});
    return table;
}

class BlockRecords : public ServiceTest, public testing::WithParamInterface<RecordsCase> {};

TEST_P(BlockRecords, AreThoseOfTheStepsOneAfterAnother) {
    const RecordsCase& c = GetParam();
    machine_.update([](sim::Machine& m) { m.faults.delay_ms = 60; });
    c.setup(machine_, data());
    write_state(ENABLED_STATE);
    start();
    const std::size_t before = audit_records().size();
    EXPECT_EQ(exchange("{\"op\": \"block\"}\n"), c.reply + "\n");

    std::vector<std::pair<std::string, Json>> records;
    const auto all = audit_records();
    for (std::size_t i = before; i < all.size(); ++i) {
        const std::string event = all[i]["event"];
        if (event != "SERVICE_START") records.emplace_back(event, all[i]["detail"]);
    }
    EXPECT_EQ(records, c.records);
}

INSTANTIATE_TEST_SUITE_P(Cases, BlockRecords, testing::ValuesIn(cases()),
                         [](const auto& row) { return row.param.name; });

}  // namespace
}  // namespace vorn::test
