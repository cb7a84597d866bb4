// What the block report's words say: texts from other programs made visible, counts and cut
// lists, and the steps whose failures an operator has to tell apart.

#include <gtest/gtest.h>

#include "block_report_text.h"

namespace vorn {
namespace {

// One row: `text` goes into visible_text and `shown` must come out. `name` becomes part of the
// test's name, so it is limited to letters, digits and underscores.
struct VisibleCase {
    const char* name;
    std::string text;
    std::string shown;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in its messages
// instead of the bytes of the struct.
void PrintTo(const VisibleCase& row, std::ostream* out) { *out << row.name; }

class VisibleText : public testing::TestWithParam<VisibleCase> {};

TEST_P(VisibleText, MakesWhatActsOnATerminalVisibleAndKeepsTheRest) {
    EXPECT_EQ(visible_text(GetParam().text), GetParam().shown);
    // A backslash is itself left as it is, so the escapes written by the first pass hold nothing
    // that a second pass would change.
    EXPECT_EQ(visible_text(visible_text(GetParam().text)), GetParam().shown) << "twice changes nothing more";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VisibleText,
    testing::Values(VisibleCase{"plain_path_and_line_feed", "C:\\a b\\c.exe\n", "C:\\a b\\c.exe\n"},
                    VisibleCase{"letters_of_other_scripts", "C:\\\xe6\x96\x87\\\xc3\xa9.exe", "C:\\\xe6\x96\x87\\\xc3\xa9.exe"},
                    VisibleCase{"terminal_title", "\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
                    VisibleCase{"carriage_return_and_delete", "a\rb\x7f", "a\\x0db\\x7f"},
                    VisibleCase{"c1_control", "a\xc2\x9b" "31m", "a\\u009b31m"},
                    VisibleCase{"right_to_left_override", "C:\\\xe2\x80\xae" "exe.txt", "C:\\\\u202eexe.txt"},
                    VisibleCase{"isolate", "\xe2\x81\xa6x\xe2\x81\xa9", "\\u2066x\\u2069"},
                    VisibleCase{"bytes_that_are_no_utf8", "a\xff\xc3", "a\\xff\\xc3"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(BlockReportText, CountsOnlyAndCutListsSayWhatIsLeftOut) {
    // The form with numbers where the full report has lists. failed_steps stays a list here, but
    // its errors are a number as well.
    const Json counts = Json::parse(R"({"at": "T", "program_rules": 3, "program_rule_errors": 1, "addresses": 2,
        "enterprise_endpoints": 1, "model_servers_stopped": 0,
        "failed_steps": [{"step": "program_rules", "errors": 1}]})");
    // Each number appears in its heading with no entries below it, and the closing line tells the
    // reader why.
    EXPECT_EQ(block_report_text(counts),
              "Last block at T\nProgram rules (3):\nProgram rules that failed (1):\nAddresses blocked: 2\n"
              "Enterprise endpoints (1):\nModel servers stopped (0):\nFailed steps (1):\n  program_rules: 1 error\n"
              "Paths, endpoints and error texts are shown to administrators only.\n");
    const auto summary = summarize_block_report(counts);
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->applications, 3u);
    // The count of 1 in the failed step selects the singular wording.
    EXPECT_EQ(summary->failures, std::vector<std::string>{"1 application rule failed"});

    // One rule is listed and 287 are left out, so the total has to be 288. The raw string leaves
    // \n to the JSON parser, so the path really contains a line feed followed by what looks like a
    // second entry.
    const Json cut = Json::parse(R"({"at": "T", "program_rules": ["C:\\a.exe\n  C:\\fake.exe"], "program_rule_errors": [],
        "addresses": 0, "enterprise_endpoints": [], "model_servers_stopped": [], "failed_steps": [],
        "omitted": {"program_rules": 287}, "full_lists": "in memory"})");
    // Inside a list entry the line feed must come out as \x0a, or one path could pass for two. The
    // empty error list gets no heading, while empty endpoints and servers keep theirs with a 0.
    EXPECT_EQ(block_report_text(cut),
              "Last block at T\nProgram rules (288):\n  C:\\a.exe\\x0a  C:\\fake.exe\n  and 287 more\n"
              "Addresses blocked: 0\nEnterprise endpoints (0):\nModel servers stopped (0):\nFailed steps: none\n"
              "Every entry: vorn-ctl report --full (administrators).\n");
    EXPECT_EQ(summarize_block_report(cut)->applications, 288u);
}

// A report with a single failed step and several members left out, such as the endpoints, so the
// summary must also manage without them.
Json report_failing(const Json& step) {
    return Json{{"at", "2026-12-21T12:04:31.250000+00:00"}, {"program_rules", Json::array()},
                {"addresses", 40}, {"failed_steps", Json::array({step})}};
}

TEST(BlockReportText, FailedStepsHaveTheirOwnWords) {
    // For address_rules the words depend on the operation named before the colon: one IP version
    // gives that version's words, while both versions, or an operation that names neither, give
    // the general plural. For program_rules the errors are counted.
    const struct {
        Json step;
        std::string words;
    } cases[] = {
        {{{"step", "address_rules"}, {"errors", {"create_ipv6_rule: denied"}}}, "IPv6 address rule failed"},
        {{{"step", "address_rules"}, {"errors", {"update_ipv4_rule: denied"}}}, "IPv4 address rule failed"},
        {{{"step", "address_rules"}, {"errors", {"create_ipv4_rule: a", "create_ipv6_rule: b"}}},
         "address rules failed"},
        {{{"step", "address_rules"}, {"errors", {"read_rules: listing failed"}}}, "address rules failed"},
        {{{"step", "endpoint_resolution"}, {"errors", {"no AI endpoint name resolved"}}}, "no endpoint resolved"},
        {{{"step", "program_rules"}, {"errors", {"a", "b"}}}, "2 application rules failed"},
    };
    for (const auto& [step, words] : cases) {
        const std::optional<BlockSummary> summary = summarize_block_report(report_failing(step));
        ASSERT_TRUE(summary);
        // Compares the whole list, so a step with two errors must still give exactly one phrase.
        EXPECT_EQ(summary->failures, std::vector<std::string>{words}) << step;
    }
}

TEST(BlockReportText, StartInBlockedSaysWhatItRecreated) {
    // A start report carries no addresses and no model servers; service_start is what marks it.
    const Json report{{"at", "2026-12-21T12:04:31.250000+00:00"},
                      {"service_start", true},
                      {"program_rules", {"C:\\a\\claude.exe"}},
                      {"program_rule_errors", Json::array()},
                      {"failed_steps", Json::array()}};
    const std::optional<BlockSummary> summary = summarize_block_report(report);
    ASSERT_TRUE(summary);
    EXPECT_TRUE(summary->at_service_start);
    // The text must not show the absent members as zero; one line says instead that the background
    // enforcement looks after them.
    EXPECT_EQ(block_report_text(report),
              "The service started in BLOCKED at 2026-12-21T12:04:31.250000+00:00 and re-created the program rules\n"
              "Program rules (1):\n  C:\\a\\claude.exe\n"
              "Address rules and model servers: kept by the background enforcement, every 2 s\n"
              "Failed steps: none\n");
}

}  // namespace
}  // namespace vorn
