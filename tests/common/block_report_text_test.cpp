#include <gtest/gtest.h>

#include "block_report_text.h"

namespace vorn {
namespace {

struct VisibleCase {
    const char* name;
    std::string text;
    std::string shown;
};

void PrintTo(const VisibleCase& row, std::ostream* out) { *out << row.name; }

class VisibleText : public testing::TestWithParam<VisibleCase> {};

TEST_P(VisibleText, MakesWhatActsOnATerminalVisibleAndKeepsTheRest) {
    EXPECT_EQ(visible_text(GetParam().text), GetParam().shown);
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
    const Json counts = Json::parse(R"({"at": "T", "program_rules": 3, "program_rule_errors": 1, "addresses": 2,
        "enterprise_endpoints": 1, "model_servers_stopped": 0,
        "failed_steps": [{"step": "program_rules", "errors": 1}]})");
    EXPECT_EQ(block_report_text(counts),
              "Last block at T\nProgram rules (3):\nProgram rules that failed (1):\nAddresses blocked: 2\n"
              "Enterprise endpoints (1):\nModel servers stopped (0):\nFailed steps (1):\n  program_rules: 1 error\n"
              "Paths, endpoints and error texts are shown to administrators only.\n");
    const auto summary = summarize_block_report(counts);
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->applications, 3u);
    EXPECT_EQ(summary->failures, std::vector<std::string>{"1 application rule failed"});

    const Json cut = Json::parse(R"({"at": "T", "program_rules": ["C:\\a.exe\n  C:\\fake.exe"], "program_rule_errors": [],
        "addresses": 0, "enterprise_endpoints": [], "model_servers_stopped": [], "failed_steps": [],
        "omitted": {"program_rules": 287}, "full_lists": "in memory"})");
    EXPECT_EQ(block_report_text(cut),
              "Last block at T\nProgram rules (288):\n  C:\\a.exe\\x0a  C:\\fake.exe\n  and 287 more\n"
              "Addresses blocked: 0\nEnterprise endpoints (0):\nModel servers stopped (0):\nFailed steps: none\n"
              "Every entry: vorn-ctl report --full (administrators).\n");
    EXPECT_EQ(summarize_block_report(cut)->applications, 288u);
}

}  // namespace
}  // namespace vorn
