/*
 * Runs the real service from a state.json written beforehand and checks, over its line protocol,
 * how mode changes and authorize decisions come out. A test writes the state before start(),
 * because the record is there to be read as the service comes up, then compares replies, the file
 * on disk and the audit log. Tables of cases feed the parameterised tests, so a new rule usually
 * means a new row. The rows also pin the route from BLOCKED to ENABLED: reset is refused until
 * recovery has succeeded.
 */
#include "service_fixture.h"

namespace vorn::test {
namespace {

// These are compact one-line records, unlike the indented CRLF form the service writes. A test
// that checks for an unchanged file must therefore take its baseline from disk, not from these
// strings.
const char* const ENABLED_STATE = "{\"mode\": \"ENABLED\", \"reason\": \"HUMAN_RESET\"}";
const char* const BLOCKED_STATE = "{\"mode\": \"BLOCKED\", \"reason\": \"HUMAN_EMERGENCY\"}";
const char* const RECOVERY_STATE = "{\"mode\": \"RECOVERY\", \"reason\": \"HUMAN_RECOVERY\"}";

Json op(const char* name) { return Json{{"op", name}}; }

class Transitions : public ServiceTest {};

TEST_F(Transitions, RecoveryThenResetReachEnabledAndAreAudited) {
    write_state(BLOCKED_STATE);
    start();
    // The parsed reply is turned back into a line and compared as text, so a missing, extra or
    // reordered key fails too. The last field stays NONE because mode changes are not authorize
    // decisions.
    EXPECT_EQ(to_line(request(op("recovery"))),
              R"({"ok": true, "mode": "RECOVERY", "reason": "HUMAN_RECOVERY", "last": "NONE"})");
    // The bytes on disk are part of the check: CRLF line ends, two-space indent and no line end
    // after the closing brace.
    EXPECT_EQ(slurp(data() / "state.json"), "{\r\n  \"mode\": \"RECOVERY\",\r\n  \"reason\": \"HUMAN_RECOVERY\"\r\n}");
    EXPECT_EQ(to_line(request(op("reset"))),
              R"({"ok": true, "mode": "ENABLED", "reason": "HUMAN_RESET", "last": "NONE"})");
    // The first two events come from starting in BLOCKED, before any request. The reset is audited
    // as ENABLE, not under the name of its op.
    EXPECT_EQ(audit_events(), (std::vector<std::string>{"SERVICE_START", "AI_FIREWALL_BLOCK_SET", "RECOVERY", "ENABLE"}));
    EXPECT_EQ(audit_records("RECOVERY")[0]["detail"], Json::object());
    restart();
    EXPECT_EQ(request(op("status"))["mode"], "ENABLED") << "the record survives a restart";
}

// One refused request: the mode the service starts in and the op it must turn down there.
struct Refusal {
    const char* name;
    const char* state;
    const char* op;
    // googletest finds this by argument-dependent lookup and prints the row's name; without it a
    // failure would show the struct as raw bytes.
    friend void PrintTo(const Refusal& row, std::ostream* out) { *out << row.name; }
};

class RefusedTransitions : public Transitions, public testing::WithParamInterface<Refusal> {};

TEST_P(RefusedTransitions, ChangeNothingAndAuditNothing) {
    write_state(GetParam().state);
    start();
    // The baselines are read after start(), since starting writes audit records of its own. Taken
    // earlier, they would differ even when the refusal changed nothing.
    const std::string before = slurp(data() / "state.json");
    const auto events_before = audit_events();
    const Json reply = request(op(GetParam().op));
    EXPECT_EQ(reply["ok"], false);
    // A refusal is an ordinary answer with ok false and the current mode, not a protocol error, so
    // no error key may appear.
    EXPECT_FALSE(reply.contains("error"));
    EXPECT_EQ(reply["mode"], parse_json(GetParam().state)->at("mode"));
    EXPECT_EQ(slurp(data() / "state.json"), before);
    EXPECT_EQ(audit_events(), events_before);
}

// The last argument names each case after its row. googletest accepts only letters, digits and
// underscores here, and the names must be unique within the suite.
INSTANTIATE_TEST_SUITE_P(Cases, RefusedTransitions,
                         testing::Values(Refusal{"recovery_in_enabled", ENABLED_STATE, "recovery"},
                                         Refusal{"recovery_in_recovery", RECOVERY_STATE, "recovery"},
                                         Refusal{"reset_in_blocked", BLOCKED_STATE, "reset"},
                                         Refusal{"reset_in_enabled", ENABLED_STATE, "reset"}),
                         [](const auto& row) { return std::string(row.param.name); });

struct DamagedState {
    const char* name;
    const char* content;
    friend void PrintTo(const DamagedState& row, std::ostream* out) { *out << row.name; }
};

class DamagedStates : public Transitions, public testing::WithParamInterface<DamagedState> {};

TEST_P(DamagedStates, FailClosedAndRewriteTheRecord) {
    // The single program rule expected below comes from this process, so it has to be in the
    // simulated machine before the service starts.
    machine_.add_process("claude.exe", "C:\\Apps\\claude.exe");
    write_state(GetParam().content);
    start();
    EXPECT_EQ(to_line(request(op("status"))),
              R"({"ok": true, "mode": "BLOCKED", "reason": "FAIL_CLOSED", "last": "NONE"})");
    EXPECT_EQ(slurp(data() / "state.json"), "{\r\n  \"mode\": \"BLOCKED\",\r\n  \"reason\": \"FAIL_CLOSED\"\r\n}");
    EXPECT_EQ(program_rules().size(), 1u) << "the start re-creates the rules";
    // The query has no source, which counts as AI. STOP is therefore denied by the mode, which
    // shows that the fallback is enforced and not merely reported.
    EXPECT_EQ(request(Json{{"op", "authorize"}, {"action", "STOP"}})["reason"], "AI_BLOCKED");
}

// The byte order mark row holds a readable ENABLED after its three extra bytes and still must end
// in BLOCKED, and mode names match by exact case, so "enabled" does not count either.
INSTANTIATE_TEST_SUITE_P(Cases, DamagedStates,
                         testing::Values(DamagedState{"array", "[]"}, DamagedState{"not_json", "BLOCKED"},
                                         DamagedState{"half_written", "{\r\n  \"mode\": \"ENAB"},
                                         DamagedState{"byte_order_mark", "\xEF\xBB\xBF{\"mode\": \"ENABLED\"}"},
                                         DamagedState{"empty", ""},
                                         // Objects that parse but hold none of the three modes.
                                         DamagedState{"without_mode", "{\"reason\": \"HUMAN_RESET\"}"},
                                         DamagedState{"number_mode", "{\"mode\": 5, \"reason\": \"HUMAN_RESET\"}"},
                                         DamagedState{"unknown_mode", "{\"mode\": \"MAINTENANCE\"}"},
                                         DamagedState{"lower_case_mode", "{\"mode\": \"enabled\"}"}),
                         [](const auto& row) { return std::string(row.param.name); });

// One authorize query with its full outcome. The request leaves out op, which the test adds, and
// last is the source and action joined by a colon, spelt as they were sent.
struct Query {
    const char* name;
    const char* state;
    Json request;
    bool allowed;
    const char* reason;
    const char* audited;  // event, or "" for none
    const char* last;
    friend void PrintTo(const Query& row, std::ostream* out) { *out << row.name; }
};

class Authorization : public Transitions, public testing::WithParamInterface<Query> {};

TEST_P(Authorization, DecidesAndAuditsOnlyAllowAndDeny) {
    write_state(GetParam().state);
    start();
    Json query = GetParam().request;
    query["op"] = "authorize";
    EXPECT_EQ(to_line(request(query)), to_line(Json{{"ok", true}, {"allowed", GetParam().allowed},
                                                    {"reason", GetParam().reason}}));
    // last follows refused queries as well, including those that leave no audit record: a value of
    // 70.5 is OUT_OF_RANGE and unaudited, yet last becomes HUMAN:set_value.
    EXPECT_EQ(request(op("status"))["last"], GetParam().last);
    // Both kinds are gathered into one list so that a record of the wrong kind, or a second one,
    // fails the count.
    auto records = audit_records("ALLOW");
    for (auto& denied : audit_records("DENY")) records.push_back(denied);
    // Tests the first character, so the empty text that marks an unaudited row takes the other
    // branch.
    if (*GetParam().audited) {
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0]["event"], GetParam().audited);
        EXPECT_EQ(records[0]["detail"], Json({{"a", query.value("action", Json(""))}}));
    } else {
        EXPECT_TRUE(records.empty());
    }
}

// The HUMAN source gets past the AI block in BLOCKED mode, which leaves the value alone to decide
// the outcome.
const Json HUMAN_SET(const Json& value) { return Json{{"source", "HUMAN"}, {"action", "set_value"}, {"value", value}}; }

// The rows fix the order of the checks: FORMAT_DISK from AI gives AI_BLOCKED in BLOCKED but
// NOT_ALLOWLISTED in ENABLED, so the mode is tested first. Names are compared in Unicode upper
// case without trimming: a dotless i makes the source AI, while "AI " with its blank is another
// source. Text values are read as decimal numbers, so " \t+7.0e1\n" is 70 and passes, 70.5 is out
// of range and "0x10" is invalid. A null counts as no value.
INSTANTIATE_TEST_SUITE_P(
    Cases, Authorization,
    testing::Values(
        Query{"ai_in_recovery", RECOVERY_STATE, {{"source", "ai"}, {"action", "stop"}}, false, "AI_BLOCKED", "DENY", "ai:stop"},
        Query{"ai_blocked_whatever_action", BLOCKED_STATE, {{"source", "AI"}, {"action", "FORMAT_DISK"}}, false, "AI_BLOCKED", "DENY", "AI:FORMAT_DISK"},
        Query{"default_source_is_ai", BLOCKED_STATE, {{"action", "STOP"}}, false, "AI_BLOCKED", "DENY", "AI:STOP"},
        Query{"text_value_at_limit", BLOCKED_STATE, HUMAN_SET("70"), true, "ALLOW", "ALLOW", "HUMAN:set_value"},
        Query{"value_above_range", BLOCKED_STATE, HUMAN_SET(70.5), false, "OUT_OF_RANGE", "", "HUMAN:set_value"},
        Query{"value_below_range", BLOCKED_STATE, HUMAN_SET(-1), false, "OUT_OF_RANGE", "", "HUMAN:set_value"},
        Query{"text_not_a_number", BLOCKED_STATE, HUMAN_SET("abc"), false, "INVALID_VALUE", "", "HUMAN:set_value"},
        Query{"array_value", BLOCKED_STATE, HUMAN_SET(Json::array({1})), false, "INVALID_VALUE", "", "HUMAN:set_value"},
        Query{"true_is_one", BLOCKED_STATE, HUMAN_SET(true), true, "ALLOW", "ALLOW", "HUMAN:set_value"},
        Query{"nan_text", BLOCKED_STATE, HUMAN_SET("nan"), false, "OUT_OF_RANGE", "", "HUMAN:set_value"},
        Query{"inf_text", BLOCKED_STATE, HUMAN_SET("-Infinity"), false, "OUT_OF_RANGE", "", "HUMAN:set_value"},
        Query{"text_with_blanks_and_exponent", BLOCKED_STATE, HUMAN_SET(" \t+7.0e1\n"), true, "ALLOW", "ALLOW", "HUMAN:set_value"},
        Query{"text_with_fraction_only", BLOCKED_STATE, HUMAN_SET(".5"), true, "ALLOW", "ALLOW", "HUMAN:set_value"},
        Query{"text_hex_refused", BLOCKED_STATE, HUMAN_SET("0x10"), false, "INVALID_VALUE", "", "HUMAN:set_value"},
        Query{"text_with_underscore_refused", BLOCKED_STATE, HUMAN_SET("1_0"), false, "INVALID_VALUE", "", "HUMAN:set_value"},
        Query{"object_value", BLOCKED_STATE, HUMAN_SET(Json::object()), false, "INVALID_VALUE", "", "HUMAN:set_value"},
        Query{"null_value_is_none", BLOCKED_STATE, HUMAN_SET(nullptr), true, "ALLOW", "ALLOW", "HUMAN:set_value"},
        Query{"not_allowlisted_in_enabled", ENABLED_STATE, {{"source", "AI"}, {"action", "FORMAT_DISK"}}, false, "NOT_ALLOWLISTED", "", "AI:FORMAT_DISK"},
        Query{"ai_allowed_in_enabled", ENABLED_STATE, {{"source", "AI"}, {"action", "READ_STATUS"}, {"value", 0}}, true, "ALLOW", "ALLOW", "AI:READ_STATUS"},
        Query{"empty_action_in_enabled", ENABLED_STATE, Json::object(), false, "NOT_ALLOWLISTED", "", "AI:"},
        Query{"nothing_trimmed", BLOCKED_STATE, {{"source", "AI "}, {"action", "stop"}}, true, "ALLOW", "ALLOW", "AI :stop"},
        Query{"number_action", BLOCKED_STATE, {{"source", "HUMAN"}, {"action", 5}}, false, "NOT_ALLOWLISTED", "", "HUMAN:5"},
        Query{"dotless_i_upper_cases_to_ai", BLOCKED_STATE, {{"source", "a\xC4\xB1"}, {"action", "STOP"}}, false, "AI_BLOCKED", "DENY", "a\xC4\xB1:STOP"},
        Query{"long_s_upper_cases_to_s", ENABLED_STATE, {{"source", "AI"}, {"action", "\xC5\xBFtop"}}, true, "ALLOW", "ALLOW", "AI:\xC5\xBFtop"},
        Query{"number_source_is_not_ai", BLOCKED_STATE, {{"source", 1}, {"action", "START"}}, true, "ALLOW", "ALLOW", "1:START"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(Transitions, BlockFromRecoveryReturnsToBlocked) {
    write_state(BLOCKED_STATE);
    start();
    // An assertion, because the service began in BLOCKED with the same reason: had recovery
    // failed, the block reply could look right without testing the step from RECOVERY.
    ASSERT_EQ(request(op("recovery"))["ok"], true);
    EXPECT_EQ(to_line(request(op("block"))),
              R"({"ok": true, "mode": "BLOCKED", "reason": "HUMAN_EMERGENCY", "last": "NONE"})");
    EXPECT_EQ(slurp(data() / "state.json"), "{\r\n  \"mode\": \"BLOCKED\",\r\n  \"reason\": \"HUMAN_EMERGENCY\"\r\n}");
}

}  // namespace
}  // namespace vorn::test
