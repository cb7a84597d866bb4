/*
 * Runs label_to_ascii over a table of single labels, each paired with its encoded form or with
 * nullopt where no form may be given. The table is turned into one separately named test per row,
 * so a failing label is reported on its own.
 */
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "idna.h"

namespace vorn::idna {
namespace {

// u8 literals have char8_t elements, which do not convert to std::string; the bytes are copied
// unchanged.
std::string utf8(std::u8string_view text) { return std::string(text.begin(), text.end()); }

struct LabelCase {
    const char* name;
    std::string label;
    // The 63-character limit applies to the encoded form: 55 letters and one umlaut give 4 + 55 +
    // 4 = 63 and pass, while one letter more is refused.
    std::optional<std::string> ascii;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of its raw
// bytes.
void PrintTo(const LabelCase& row, std::ostream* out) { *out << row.name; }

// One table for both backends (libidn, IdnToAscii): they must agree on every row.
const LabelCase LABELS[] = {
    {"ascii_kept_as_is", "Example", "Example"},
    {"ascii_63_characters", std::string(63, 'a'), std::string(63, 'a')},
    {"ascii_64_characters", std::string(64, 'a'), std::nullopt},
    {"empty", "", std::nullopt},
    {"umlaut", utf8(u8"b\u00fccher"), "xn--bcher-kva"},
    {"capitals_folded", utf8(u8"B\u00dcCHER"), "xn--bcher-kva"},
    {"japanese", utf8(u8"\u65e5\u672c\u8a9e"), "xn--wgv71a119e"},
    {"cyrillic", utf8(u8"\u043f\u0440\u0430\u0432\u0438\u0442\u0435\u043b\u044c\u0441\u0442\u0432\u043e"),
     "xn--80aealotwbjpid2k"},
    {"sharp_s_mapped", utf8(u8"stra\u00dfe"), "strasse"},
    {"fullwidth_becomes_ascii", utf8(u8"\uff21\uff22\uff23"), "abc"},
    {"unassigned_allowed", utf8(u8"a\U00030000"), "xn--a-q143a"},
    {"invalid_utf8", "\xff\xfe", std::nullopt},
    {"maps_to_nothing", utf8(u8"\u00ad"), std::nullopt},
    {"prohibited_code_point", utf8(u8"a\u200e"), std::nullopt},
    {"ace_prefix_with_non_ascii", utf8(u8"xn--b\u00fccher"), std::nullopt},
    {"too_long_after_encoding", std::string(60, 'z') + utf8(u8"\u00fc"), std::nullopt},
    {"non_ascii_64_after_encoding", std::string(56, 'x') + utf8(u8"\u00fc"), std::nullopt},
    {"non_ascii_63_after_encoding", std::string(55, 'x') + utf8(u8"\u00fc"),
     "xn--" + std::string(55, 'x') + "-8yf"},
    // Dot-like label separators inside one label.
    {"ideographic_full_stop", utf8(u8"\u00fc\u3002b"), std::nullopt},
    {"fullwidth_full_stop", utf8(u8"\u00fc\uff0eb"), std::nullopt},
    {"halfwidth_ideographic_full_stop", utf8(u8"\u00fc\uff61b"), std::nullopt},
};

class LabelToAscii : public testing::TestWithParam<LabelCase> {};

TEST_P(LabelToAscii, GivesTheIdna2003Form) {
    // nullopt differs from an empty string, so an empty result does not count as a refusal.
    EXPECT_EQ(label_to_ascii(GetParam().label), GetParam().ascii);
}

// Row names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Idna, LabelToAscii, testing::ValuesIn(LABELS),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace vorn::idna
