/*
 * Checks how a program and its arguments become one Windows command line that splits back into the
 * same strings. A table pairs raw arguments with their quoted form, then a joining test puts
 * several such forms behind a program name and compares the whole line.
 */
#include "command_line.h"

#include <gtest/gtest.h>

namespace vorn {
namespace {

struct QuoteCase {
    const char* name;
    std::string argument;
    std::string quoted;
    friend void PrintTo(const QuoteCase& row, std::ostream* os) { *os << row.name; }
};

class QuoteWindowsArgument : public ::testing::TestWithParam<QuoteCase> {};

// The row's name only labels the test; argument and quoted carry the check.
TEST_P(QuoteWindowsArgument, MatchesTheRulesCommandLineToArgvReverses) {
    EXPECT_EQ(quote_windows_argument(GetParam().argument), GetParam().quoted);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuoteWindowsArgument,
    ::testing::Values(QuoteCase{"plain", "-NoProfile", "-NoProfile"},
                      QuoteCase{"empty", "", R"("")"}, QuoteCase{"blank", "a b", R"("a b")"},
                      QuoteCase{"tab", "a\tb", "\"a\tb\""},
                      QuoteCase{"quote_without_blank", R"(a"b)", R"(a\"b)"},
                      QuoteCase{"quote_with_blank", R"(say "hi")", R"("say \"hi\"")"},
                      QuoteCase{"backslashes_alone_stay", R"(C:\dir\file)", R"(C:\dir\file)"},
                      QuoteCase{"backslash_before_quote", R"(a\"b)", R"(a\\\"b)"},
                      QuoteCase{"two_backslashes_before_quote", R"(a\\"b)", R"(a\\\\\"b)"},
                      QuoteCase{"trailing_backslash_unwrapped", R"(C:\dir\)", R"(C:\dir\)"},
                      QuoteCase{"trailing_backslash_wrapped", R"(C:\Program Files\)",
                                R"("C:\Program Files\\")"},
                      QuoteCase{"two_trailing_backslashes_wrapped", R"(a b\\)", R"("a b\\\\")"},
                      QuoteCase{"apostrophes_untouched", "'Users'' Tools'", R"("'Users'' Tools'")"},
                      QuoteCase{"non_ascii_untouched", "Zo\xC3\xAB", "Zo\xC3\xAB"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(WindowsCommandLine, JoinsProgramAndQuotedArgumentsWithSingleBlanks) {
    // The backslash stays single because an apostrophe follows it, and the empty last argument
    // must show as "" or it would vanish.
    EXPECT_EQ(windows_command_line("powershell.exe",
                                   {"-NoProfile", "-Command", R"(Stop-Process -Name 'a"b\')", ""}),
              R"(powershell.exe -NoProfile -Command "Stop-Process -Name 'a\"b\'" "")");
    EXPECT_EQ(windows_command_line(R"(C:\Program Files\x.exe)", {}), R"("C:\Program Files\x.exe")");
}

}  // namespace
}  // namespace vorn
