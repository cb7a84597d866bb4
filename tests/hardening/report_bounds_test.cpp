// What `report` and the block's records give away and how large they grow when the isolated
// software names its own processes: long paths of its choosing, and a standard user asking.

#include "crypto.h"
#include "other_account.h"
#include "service_fixture.h"

namespace vorn::test {
namespace {

const char* const ENABLED_STATE = "{\"mode\": \"ENABLED\", \"reason\": \"HUMAN_RESET\"}";
const std::string SECRET_PATH = "C:\\Corp\\Project Nightjar\\assistant.exe";
const std::string SECRET_ENDPOINT = "llm.nightjar.corp.example";

class ReportBounds : public ServiceTest {};

TEST_F(ReportBounds, StandardUserGetsCountsAndFailedStepsButNoPathEndpointOrErrorText) {
    std::ofstream(data() / "enterprise_ai.json", std::ios::binary)
        << to_indented(Json{{"executable_paths", {SECRET_PATH}}, {"api_endpoints", {SECRET_ENDPOINT}}});
    machine_.add_process("claude.exe", "C:\\Users\\alice\\claude.exe");
    machine_.update([](sim::Machine& m) { m.faults.fail.push_back({"-Program 'C:\\Users\\alice", 1, "", "Access is denied on HOST-7."}); });
    write_state(ENABLED_STATE);
    start();
    ASSERT_EQ(request(Json{{"op", "block"}})["ok"], true);

    const ChildExchange child = exchange_as(NOBODY, "{\"op\": \"report\"}\n");
    ASSERT_TRUE(child.connected);
    const Json reply = Json::parse(child.reply);
    ASSERT_EQ(reply["ok"], true) << child.reply;
    for (const char* secret : {"Nightjar", "nightjar", "alice", "HOST-7"}) {
        EXPECT_EQ(child.reply.find(secret), std::string::npos) << secret << " in " << child.reply;
    }
    const Json& report = reply["report"];
    EXPECT_EQ(report["program_rules"], 1) << "the configured path holds its rule";
    EXPECT_EQ(report["program_rule_errors"], 1);
    EXPECT_EQ(report["enterprise_endpoints"], 1);
    EXPECT_EQ(report["failed_steps"].at(0), Json({{"step", "program_rules"}, {"errors", 1}}));

    const ChildExchange full = exchange_as(NOBODY, "{\"op\": \"report\", \"full\": true}\n");
    EXPECT_EQ(Json::parse(full.reply)["error"], "FORBIDDEN") << full.reply;
    // An administrator's program reads every text.
    const Json root = request(Json{{"op", "report"}})["report"];
    EXPECT_EQ(root["program_rules"], Json({SECRET_PATH}));
    EXPECT_EQ(root["enterprise_endpoints"], Json({SECRET_ENDPOINT}));
}

TEST_F(ReportBounds, LongPathsOfManyProcessesKeepReplyAndRecordsBoundedWithCountsAndDigest) {
    // 120 processes whose paths fill 1 KB each in non-ASCII letters (6 bytes each on the wire).
    constexpr int PROCESSES = 120;
    for (int i = 0; i < PROCESSES; ++i) {
        std::string folder;
        for (int k = 0; k < 170; ++k) folder += "\xe6\x96\x87";  // U+6587
        machine_.add_process("claude.exe", "C:\\" + folder + std::to_string(1000 + i) + "\\claude.exe");
    }
    write_state(ENABLED_STATE);
    start();
    ASSERT_EQ(request(Json{{"op", "block"}})["ok"], true);

    const std::string line = exchange("{\"op\": \"report\"}\n");
    EXPECT_LT(line.size(), 6 * 16 * 1024u) << "each list within its bound";
    const Json report = Json::parse(line)["report"];
    const std::size_t shown = report["program_rules"].size();
    EXPECT_GT(shown, 0u);
    EXPECT_EQ(report["omitted"]["program_rules"].get<std::size_t>() + shown, static_cast<std::size_t>(PROCESSES));
    EXPECT_TRUE(report.contains("full_lists"));

    const Json full = request(Json{{"op", "report"}, {"full", true}})["report"];
    ASSERT_EQ(full["program_rules"].size(), static_cast<std::size_t>(PROCESSES));
    EXPECT_FALSE(full.contains("omitted"));
    for (std::size_t i = 0; i < shown; ++i) EXPECT_EQ(report["program_rules"][i], full["program_rules"][i]);

    // The record names what fits, and seals the count and the digest of the whole list.
    const std::string trail = slurp(data() / "audit.jsonl");
    const auto records = audit_records("AI_FIREWALL_BLOCK_SET");
    ASSERT_EQ(records.size(), 1u);
    const Json& detail = records[0]["detail"];
    EXPECT_LT(to_line(records[0]).size(), 3 * 8 * 1024u);
    EXPECT_EQ(detail["blocked_count"], PROCESSES);
    EXPECT_EQ(detail["blocked_sha256"], crypto::sha256_hex(to_line(full["program_rules"])));
    EXPECT_LT(detail["blocked"].size(), static_cast<std::size_t>(PROCESSES));
}

// The source becomes the last marker, which every status reply carries: one long source must
// not make the console's polls large.
TEST_F(ReportBounds, SourceLongerThanAnyCallerNeedsIsRefusedAndLeavesTheMarker) {
    write_state(ENABLED_STATE);
    start();
    const ChildExchange refused = exchange_as(
        NOBODY, to_line(Json{{"op", "authorize"}, {"source", std::string(64 * 1024 - 100, 'A')}, {"action", "STOP"}}) + "\n");
    EXPECT_EQ(refused.reply, "{\"ok\": false, \"error\": \"BAD_REQUEST\"}\n");
    const std::string status = exchange("{\"op\": \"status\"}\n");
    EXPECT_EQ(Json::parse(status)["last"], "NONE");
    EXPECT_LT(status.size(), 200u);

    const std::string name(200, 'n');  // within the bound of 256 bytes
    EXPECT_EQ(request(Json{{"op", "authorize"}, {"source", name}, {"action", "STOP"}})["ok"], true);
    EXPECT_EQ(request(Json{{"op", "status"}})["last"], name + ":STOP");
}

// The last marker names whoever asked last: a standard user's status and block replies never
// name a query, not another account's, not root's, not its own, while an administrator's
// program still reads the marker as before.
TEST_F(ReportBounds, StandardUserNeverReadsAnyonesLatestQueryFromStatusOrBlock) {
    write_state(ENABLED_STATE);
    start();
    const auto authorize_as = [](uid_t account, const char* source) {
        const std::string line = to_line(Json{{"op", "authorize"}, {"source", source}, {"action", "SET_VALUE"}}) + "\n";
        const ChildExchange child = exchange_as(account, line);
        ASSERT_TRUE(child.connected);
        ASSERT_TRUE(child.reply.starts_with("{\"ok\": true, \"allowed\"")) << child.reply;
    };
    const std::string blocked = "{\"ok\": true, \"mode\": \"BLOCKED\", \"reason\": \"HUMAN_EMERGENCY\", \"last\": \"NONE\"}\n";
    const std::string enabled = "{\"ok\": true, \"mode\": \"ENABLED\", \"reason\": \"HUMAN_RESET\", \"last\": \"NONE\"}\n";
    struct Asker {
        uid_t account;
        const char* source;
    };
    for (const Asker& asker : {Asker{0, "operator-tool"}, Asker{1000, "alice-tool"}, Asker{NOBODY, "own-tool"}}) {
        SCOPED_TRACE(asker.source);
        authorize_as(asker.account, asker.source);
        EXPECT_EQ(exchange_as(NOBODY, "{\"op\": \"status\"}\n").reply, enabled);
        EXPECT_EQ(request(Json{{"op", "status"}})["last"], std::string(asker.source) + ":SET_VALUE");
    }
    EXPECT_EQ(exchange_as(NOBODY, "{\"op\": \"block\"}\n").reply, blocked);
    EXPECT_EQ(exchange("{\"op\": \"status\"}\n"),
              "{\"ok\": true, \"mode\": \"BLOCKED\", \"reason\": \"HUMAN_EMERGENCY\", \"last\": \"own-tool:SET_VALUE\"}\n");
}

}  // namespace
}  // namespace vorn::test
