// The `report` request: what the last block did, taken from the same values as its audit
// records, failures and their texts included.

#include "service_fixture.h"

namespace vorn::test {
namespace {

// A service started in this state has no block behind it, so the first report a test reads comes
// from its own request. A start in BLOCKED fills the report by itself.
const char* const ENABLED_STATE = "{\"mode\": \"ENABLED\", \"reason\": \"HUMAN_RESET\"}";
const std::string CLAUDE = "C:\\Users\\op\\AppData\\Local\\Claude\\claude.exe";
const std::string CHATGPT = "C:\\Program Files\\ChatGPT\\ChatGPT.exe";

Json op(const char* name) { return Json{{"op", name}}; }

class Report : public ServiceTest {};

TEST_F(Report, NoBlockSinceTheStartIsNull) {
    write_state(ENABLED_STATE);
    start();
    // Compared as exact text, so the key has to be present with null rather than left out.
    EXPECT_EQ(exchange("{\"op\": \"report\"}\n"), "{\"ok\": true, \"report\": null}\n");
}

TEST_F(Report, CountsModelServersThatSweepsStoppedSinceTheBlockBegan) {
    machine_.add_process("lmstudio.exe", "C:\\lmstudio\\lmstudio.exe");
    write_state(ENABLED_STATE);
    start();
    ASSERT_EQ(request(op("block"))["ok"], true);
    // Both processes appear after the block has replied, so its own stop cannot have caught them
    // and only a later sweep can add to the report.
    machine_.add_process("ollama.exe", "C:\\ollama\\ollama.exe");
    machine_.add_process("lmstudio.exe", "C:\\lmstudio\\lmstudio.exe");  // back again: still one server
    ASSERT_EQ(request(op("status"))["mode"], "BLOCKED");
    // Sweeps run apart from the requests, hence the polling. Two names are enough: lmstudio,
    // stopped twice, is listed once, and ollama makes the second.
    ASSERT_TRUE(wait_for([&] { return request(op("report"))["report"]["model_servers_stopped"].size() == 2; }, 5s))
        << request(op("report"));
    EXPECT_EQ(request(op("report"))["report"]["model_servers_stopped"], Json({"lmstudio", "ollama"}));
    EXPECT_EQ(audit_records("BLOCK").at(0)["detail"]["local_ai_stopped"], Json({"lmstudio"}))
        << "the block's own record keeps what the block itself stopped";
}

TEST_F(Report, NumbersAndTextsOfABlockWithFailuresMatchItsAuditRecords) {
    machine_.add_process("claude.exe", CLAUDE);
    machine_.add_process("ChatGPT.exe", CHATGPT);
    machine_.add_process("ollama.exe", "C:\\ollama\\ollama.exe");
    machine_.add_process("lmstudio.exe", "C:\\lmstudio\\lmstudio.exe");
    // The empty label between the two dots makes the second name invalid, which gives the
    // enterprise step its one error.
    std::ofstream(data() / "enterprise_ai.json", std::ios::binary)
        << to_indented(Json{{"api_endpoints", {"API.Test-AI.example", "bad..name"}}});
    machine_.update([](sim::Machine& m) {
        // The fault is chosen by a piece of the script's text. Only the path in CLAUDE begins this
        // way, so the rule for CHATGPT is still created and the step fails in part.
        m.faults.fail.push_back({"-Program 'C:\\Users\\op", 1, "", "Access is denied."});
        m.faults.fail.push_back({"VORN - API BLOCK - IPv6", 1, "", "The rule could not be created."});
        // This process is listed but gone when the stop reaches it, so it counts as an error of
        // the step and not as a stopped server.
        m.faults.vanish_on_stop.push_back("ollama");
    });
    write_state(ENABLED_STATE);
    start();
    ASSERT_EQ(request(op("block"))["ok"], true);

    const Json reply = request(op("report"));
    ASSERT_EQ(reply["ok"], true);
    const Json& report = reply["report"];
    const Json rules = audit_records("AI_FIREWALL_BLOCK_SET").at(0)["detail"];
    const Json block = audit_records("BLOCK").at(0)["detail"];
    EXPECT_EQ(report["program_rules"], rules["blocked"]);
    EXPECT_EQ(report["program_rule_errors"], rules["errors"]);
    // The literal text is checked as well, since the comparison above would also hold if report
    // and record were wrong in the same way.
    EXPECT_EQ(report["program_rule_errors"],
              Json::parse(R"([{"path": "C:\\Users\\op\\AppData\\Local\\Claude\\claude.exe", "error": "Access is denied."}])"));
    // The audit record counts the IPv6 address although its rule failed, while the report leaves
    // it out: 3 here, 3 - 1 = 2 below.
    EXPECT_EQ(block["api_blocked"], 3);
    EXPECT_EQ(report["addresses"], 2) << "the IPv6 address, whose rule failed, is not blocked";
    EXPECT_EQ(report["enterprise_endpoints"], block["enterprise_endpoints"]);
    EXPECT_EQ(report["model_servers_stopped"], block["local_ai_stopped"]);
    EXPECT_EQ(report["model_servers_stopped"], Json({"lmstudio"}));

    const std::string enterprise_error = audit_records("ENTERPRISE_ENDPOINT_ERROR").at(0)["detail"]["error"];
    const Json failed = report["failed_steps"];
    // The entries are read by index below, so a wrong count has to end the test here. Their order
    // is part of what is checked.
    ASSERT_EQ(failed.size(), 4u) << failed;
    EXPECT_EQ(failed[0], Json({{"step", "program_rules"}, {"errors", {CLAUDE + ": Access is denied."}}}));
    EXPECT_EQ(failed[1], Json({{"step", "enterprise_endpoints"}, {"errors", {enterprise_error}}}));
    EXPECT_EQ(failed[2]["step"], "address_rules");
    EXPECT_EQ(failed[2]["errors"].size(), 1u);
    EXPECT_NE(failed[2]["errors"][0].get<std::string>().find("The rule could not be created."), std::string::npos);
    EXPECT_EQ(failed[3]["step"], "model_servers");
    EXPECT_EQ(failed[3]["errors"].size(), 1u);
    EXPECT_TRUE(failed[3]["errors"][0].get<std::string>().starts_with("ollama: Cannot find a process with the name"))
        << failed[3];

    // The time is the moment the block began: no later than its first record.
    const std::string at = report["at"];
    // The first 19 characters run from the year to the seconds (10 for the date, 1 separator, 8
    // for the time), so comparing them as text compares the times, with fractions of a second
    // ignored.
    EXPECT_LE(at.substr(0, 19), audit_records("AI_FIREWALL_BLOCK_SET").at(0)["ts"].get<std::string>().substr(0, 19));
    EXPECT_TRUE(at.ends_with("+00:00")) << at;
}

TEST_F(Report, BlockThatEndsEarlySaysWhereAndWhy) {
    // Without this file the block stops part way: the program rules are already made and recorded,
    // but no BLOCK record is written.
    std::filesystem::remove(data() / "ai_endpoints.json");
    write_state(ENABLED_STATE);
    start();
    EXPECT_EQ(request(op("block"))["error"], "BAD_REQUEST");
    const Json report = request(op("report"))["report"];
    ASSERT_TRUE(report.is_object()) << report;
    EXPECT_TRUE(audit_records("BLOCK").empty());
    ASSERT_EQ(report["failed_steps"].size(), 1u) << report;
    EXPECT_EQ(report["failed_steps"][0]["step"], "block_sequence");
    // What was done before the early end stays in the report.
    EXPECT_EQ(report["program_rules"], audit_records("AI_FIREWALL_BLOCK_SET").at(0)["detail"]["blocked"]);
}

TEST_F(Report, BlockWhereNoEndpointResolvesSaysSo) {
    std::ofstream(data() / "ai_endpoints.json", std::ios::binary)
        << R"({"version": 1, "providers": {"Gone": ["gone.test-ai.example"]}, "custom_endpoints": []})";
    write_state(ENABLED_STATE);
    start();
    // The block still succeeds when no endpoint resolves; the zero count and the failed step are
    // what tell the operator.
    ASSERT_EQ(request(op("block"))["ok"], true);
    const Json report = request(op("report"))["report"];
    EXPECT_EQ(report["addresses"], 0);
    ASSERT_EQ(report["failed_steps"].size(), 1u) << report;
    EXPECT_EQ(report["failed_steps"][0]["step"], "endpoint_resolution");
}

TEST_F(Report, StartInBlockedReportsWhatItsRecreationDid) {
    machine_.add_process("claude.exe", CLAUDE);
    machine_.add_process("ChatGPT.exe", CHATGPT);
    // Set before the start, because the start itself creates the rules and no block is requested
    // in this test.
    machine_.update([](sim::Machine& m) { m.faults.fail.push_back({"-Program 'C:\\Users\\op", 1, "", "Access is denied."}); });
    write_state("{\"mode\": \"BLOCKED\", \"reason\": \"HUMAN_EMERGENCY\"}");
    start();
    const Json report = request(op("report"))["report"];
    ASSERT_TRUE(report.is_object()) << report;
    EXPECT_EQ(report["service_start"], true);
    EXPECT_EQ(report["program_rules"], Json({CHATGPT}));
    ASSERT_EQ(report["failed_steps"].size(), 1u) << report;
    EXPECT_EQ(report["failed_steps"][0], Json({{"step", "program_rules"}, {"errors", {CLAUDE + ": Access is denied."}}}));
    EXPECT_FALSE(report.contains("addresses")) << "the address rules are the background enforcement's";
}

}  // namespace
}  // namespace vorn::test
