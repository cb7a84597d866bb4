/*
 * Checks two stages of reading PowerShell text. A value written by `ps_quote` must come back from
 * `tokenize` unchanged as one quoted token, and `match_script` must turn a whole script into a
 * kind with its values or refuse it with a reason. Failures at both stages are read from an
 * `error` string, so the tests check refusals by their wording.
 */
#include "script.h"

#include <gtest/gtest.h>

#include <string>

#include "runner.h"

namespace vorn::sim {
namespace {

struct RoundTrip {
    // Becomes the suffix of the test's name, so it must be unique among the rows and hold only
    // letters, digits and underscores.
    const char* name;
    std::string value;
    // Without this, gtest would print a failing row as raw bytes.
    friend void PrintTo(const RoundTrip& row, std::ostream* os) { *os << row.name; }
};

class QuotedValue : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(QuotedValue, ReadsBackWhatPsQuoteWrote) {
    Tokens read = tokenize(ps_quote(GetParam().value));
    ASSERT_EQ(read.error, "");
    ASSERT_EQ(read.tokens.size(), 1u);
    // The text alone would not prove quoting: a bare word `claude` has the same text as the quoted
    // one.
    EXPECT_EQ(read.tokens[0].kind, TokenKind::quoted);
    EXPECT_EQ(read.tokens[0].text, GetParam().value);
}

// The empty value must still give one token, not none, and `''` as a value must come back as two
// characters although it looks like an escaped quote.
INSTANTIATE_TEST_SUITE_P(
    Cases, QuotedValue,
    ::testing::Values(RoundTrip{"plain", "claude"}, RoundTrip{"apostrophe", "Users' Tools"},
                      RoundTrip{"left_quote", "a\u2018b"}, RoundTrip{"right_quote", "a\u2019b"},
                      RoundTrip{"low_quote", "a\u201Ab"}, RoundTrip{"reversed_quote", "a\u201Bb"},
                      RoundTrip{"doubled_apostrophes", "''"},
                      RoundTrip{"every_quote_in_a_row", "'\u2018\u2019\u201A\u201B'"},
                      RoundTrip{"empty", ""}, RoundTrip{"double_quotes_and_dollar", "\"$x\" `"},
                      RoundTrip{"non_ascii", "Zo\u00EB \u6771\u4EAC \u201C\u201D"}),
    [](const auto& row) { return std::string(row.param.name); });

// A doubled quote stands for one quote of the second's kind; a string may close with any kind.
TEST(Tokenize, FollowsPowerShellForMixedQuotes) {
    struct Case {
        std::string script;
        std::string value;
    };
    // In the first script the left quote and the apostrophe after it form a pair, which yields the
    // apostrophe, so the value is a'b. The second swaps the pair and yields the left quote. The
    // last opens with an apostrophe and closes with a reversed quote.
    for (const auto& [script, value] : {Case{"'a\u2018'b'", "a'b"}, Case{"'a'\u2018b'", "a\u2018b"},
                                        Case{"\u2019x\u2019", "x"}, Case{"'x\u201B", "x"}}) {
        Tokens read = tokenize(script);
        ASSERT_EQ(read.tokens.size(), 1u) << script;
        EXPECT_EQ(read.tokens[0].text, value) << script;
    }
    EXPECT_NE(tokenize("'never closed").error, "");
}

const std::string STOP = "Stop-Process -Name 'ollama' -Force -ErrorAction Stop";

TEST(MatchScript, TakesValuesOnlyFromTheQuotedSlots) {
    Match stop = match_script(STOP);
    ASSERT_TRUE(stop.script) << stop.error;
    EXPECT_EQ(stop.script->kind, ScriptKind::stop_process);
    EXPECT_EQ(stop.script->values, std::vector<std::string>{"ollama"});

    const std::string write =
        "$addresses=@('1.2.3.4','5.6.7.8'); if (Get-NetFirewallRule -Name 'P1' -ErrorAction "
        "SilentlyContinue) { Set-NetFirewallRule -Name 'P1' -NewDisplayName 'VORN - API BLOCK - IPv4' "
        "-Direction Outbound -RemoteAddress $addresses -Action Block -Profile Any -Enabled True } else "
        "{ New-NetFirewallRule -Name 'P1' -DisplayName 'VORN - API BLOCK - IPv4' -Direction Outbound "
        "-RemoteAddress $addresses -Action Block -Profile Any -Enabled True | Out-Null }";
    Match rule = match_script(write);
    ASSERT_TRUE(rule.script) << rule.error;
    EXPECT_EQ(rule.script->kind, ScriptKind::address_rule_write);
    EXPECT_EQ(rule.script->list, (std::vector<std::string>{"1.2.3.4", "5.6.7.8"}));
    // The script names P1 three times and the display name twice, but `values` holds each once, in
    // order of first appearance. The addresses go to `list` instead.
    EXPECT_EQ(rule.script->values, (std::vector<std::string>{"P1", "VORN - API BLOCK - IPv4"}));

    // Real PowerShell would test one rule and write another: refused.
    std::string other = write;
    // `rfind` picks the P1 of the New-NetFirewallRule branch, and 4 is its length with both
    // quotes. The Get and Set commands keep P1.
    other.replace(other.rfind("'P1'"), 4, "'P2'");
    Match mismatched = match_script(other);
    EXPECT_FALSE(mismatched.script);
    EXPECT_NE(mismatched.error.find("expects the quoted value 'P1' again but finds the quoted value 'P2'"),
              std::string::npos)
        << mismatched.error;
}

TEST(MatchScript, RejectsAnythingButTheExactForms) {
    struct Case {
        std::string script;
        std::string named;  // part of the reason
    };
    const std::string names_tail =
        "; Get-Process -ErrorAction SilentlyContinue | Where-Object { $names -contains "
        "$_.ProcessName.ToLower() } | Select-Object -ExpandProperty ProcessName -Unique";
    // The first case has three quotes, so the last one opens a string that runs to the end. The
    // second has four, so each string closes and the stray `b` is what gets refused. PowerShell
    // itself ignores the case of command names and extra blanks, but the matcher accepts neither
    // variation.
    for (const auto& [script, named] : {
             Case{"Stop-Process -Name 'Users' Tools' -Force -ErrorAction Stop", "never closed"},
             Case{"Stop-Process -Name 'a'b'c' -Force -ErrorAction Stop", "finds the word `b`"},
             Case{"Stop-Process -Name 'ollama' -Force -ErrorAction Stop; Remove-Item C:\\",
                  "expects the end of the script"},
             Case{"Stop-Process  -Name 'ollama' -Force -ErrorAction Stop", "the blanks"},
             Case{"stop-process -Name 'ollama' -Force -ErrorAction Stop",
                  "no script form of the service starts with the word `stop-process`"},
             Case{"Stop-Process -Name ollama -Force -ErrorAction Stop", "a single-quoted value"},
             Case{"Stop-Process -Name \"ollama\" -Force -ErrorAction Stop", "double-quoted"},
             Case{"$names=@('jan', 'ollama')" + names_tail, "finds one blank"},
             Case{"$names=@('jan' 'ollama')" + names_tail, "expects `,` or `)`"},
             Case{"$names=@('jan',)" + names_tail, "a single-quoted value"},
             Case{"Get-Process", "starts with the word `Get-Process`"},
             Case{"", "the script is empty"},
         }) {
        Match match = match_script(script);
        EXPECT_FALSE(match.script) << script;
        EXPECT_NE(match.error.find(named), std::string::npos) << script << "\n" << match.error;
    }
}

}  // namespace
}  // namespace vorn::sim
