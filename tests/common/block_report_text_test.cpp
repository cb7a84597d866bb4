// The words of the console's one-line summary and of the full report text, for the steps whose
// failures an operator has to tell apart.

#include <gtest/gtest.h>

#include "block_report_text.h"

namespace vorn {
namespace {

Json report_failing(const Json& step) {
    return Json{{"at", "2026-12-21T12:04:31.250000+00:00"}, {"program_rules", Json::array()},
                {"addresses", 40}, {"failed_steps", Json::array({step})}};
}

TEST(BlockReportText, FailedStepsHaveTheirOwnWords) {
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
        EXPECT_EQ(summary->failures, std::vector<std::string>{words}) << step;
    }
}

TEST(BlockReportText, StartInBlockedSaysWhatItRecreated) {
    const Json report{{"at", "2026-12-21T12:04:31.250000+00:00"},
                      {"service_start", true},
                      {"program_rules", {"C:\\a\\claude.exe"}},
                      {"program_rule_errors", Json::array()},
                      {"failed_steps", Json::array()}};
    const std::optional<BlockSummary> summary = summarize_block_report(report);
    ASSERT_TRUE(summary);
    EXPECT_TRUE(summary->at_service_start);
    EXPECT_EQ(block_report_text(report),
              "The service started in BLOCKED at 2026-12-21T12:04:31.250000+00:00 and re-created the program rules\n"
              "Program rules (1):\n  C:\\a\\claude.exe\n"
              "Address rules and model servers: kept by the background enforcement, every 2 s\n"
              "Failed steps: none\n");
}

}  // namespace
}  // namespace vorn
