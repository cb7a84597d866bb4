// Endpoint files: which names a file yields, which files are refused, and the ASCII form of
// internationalised labels. No name is looked up here.

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"
#include "idna.h"
#include "network.h"

namespace vorn::network {
namespace {

using Names = std::vector<std::string>;

// A u8 literal has type char8_t in C++20 and does not convert to std::string, so the bytes are
// copied one by one; the result holds the same UTF-8.
std::string utf8(std::u8string_view text) { return std::string(text.begin(), text.end()); }

// Binary mode keeps the content byte for byte, which the byte order mark case depends on. The
// stream is a temporary that is closed at the end of its own statement, so the file is complete
// before the path is returned.
std::filesystem::path write_file(const test::TempDir& dir, std::string_view content) {
    const auto file = dir.path() / "endpoints.json";
    std::ofstream(file, std::ios::binary) << content;
    return file;
}

// An empty list and no list are different outcomes: Names{} is a file that is accepted and yields
// nothing, std::nullopt a file that must throw.
struct FileCase {
    const char* name;
    std::string content;
    std::optional<Names> names;  // nothing: the file is refused
};

// GoogleTest finds this by argument-dependent lookup when it prints a failed parameter; without it
// the struct would be dumped as raw bytes.
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class LoadEndpoints : public testing::TestWithParam<FileCase> {};

// A refused file must be refused by both functions. For an accepted file only load_endpoints runs,
// since resolving would look its names up.
TEST_P(LoadEndpoints, YieldsSortedDistinctLowercaseNamesOrRefusesTheFile) {
    test::TempDir dir;
    const auto file = write_file(dir, GetParam().content);
    if (GetParam().names) {
        // The vectors are compared in order, so this one check covers sorting, removal of
        // duplicates and lower case together.
        EXPECT_EQ(load_endpoints(file), *GetParam().names);
    } else {
        EXPECT_THROW(load_endpoints(file), EndpointError);
        EXPECT_THROW(resolve_endpoints(file), EndpointError);
    }
}

// " API.Example.COM " is trimmed and lowered to api.example.com, which two providers list already,
// so it appears once. Code point order puts '_' (0x5F) before 'a' (0x61), and "a-b.x" before "a.x"
// because '-' (0x2D) precedes '.' (0x2E). An element that is not text becomes its JSON text and is
// then lowered: ["A"] turns into ["a"]. A wrong type inside the object counts as empty, but a
// wrong type at the top refuses the file. Row names become test names, hence the underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoadEndpoints,
    testing::Values(
        FileCase{"duplicates_across_providers_and_custom",
                 R"({"version": 1, "providers": {"b": ["api.example.com", "zeta.example"],
                     "a": ["api.example.com"]},
                     "custom_endpoints": [" API.Example.COM ", "Alpha.example"]})",
                 Names{"alpha.example", "api.example.com", "zeta.example"}},
        FileCase{"sorted_by_code_point", R"({"custom_endpoints": ["b.x", "a-b.x", "a.x", "_a.x"]})",
                 Names{"_a.x", "a-b.x", "a.x", "b.x"}},
        FileCase{"empty_members", R"({"providers": {}, "custom_endpoints": []})", Names{}},
        FileCase{"missing_members", R"({"version": 1})", Names{}},
        FileCase{"empty_and_blank_names_skipped",
                 R"({"providers": {"p": ["", "  ", "x.example"]}, "custom_endpoints": ["\t"]})",
                 Names{"x.example"}},
        FileCase{"non_text_elements_as_json_text",
                 R"({"custom_endpoints": [5, true, null, ["A"], {"k": "V"}]})",
                 Names{"5", "[\"a\"]", "null", "true", "{\"k\": \"v\"}"}},
        FileCase{"non_object_providers_count_as_empty",
                 R"({"providers": ["x.example"], "custom_endpoints": ["y.example"]})",
                 Names{"y.example"}},
        FileCase{"non_list_entries_count_as_empty",
                 R"({"providers": {"p": "x.example", "q": 5, "r": null, "s": ["s.example"]},
                     "custom_endpoints": "y.example"})",
                 Names{"s.example"}},
        FileCase{"non_ascii_names_kept_as_listed",
                 R"({"custom_endpoints": ["B\u00fccher.example", "m\u00fcnchen.example"]})",
                 Names{utf8(u8"bücher.example"), utf8(u8"münchen.example")}},
        FileCase{"not_json", "{\"custom_endpoints\": [", std::nullopt},
        FileCase{"empty_file", "", std::nullopt},
        FileCase{"byte_order_mark", "\xef\xbb\xbf{}", std::nullopt},
        FileCase{"list_at_top", R"(["api.example.com"])", std::nullopt},
        FileCase{"text_at_top", R"("api.example.com")", std::nullopt},
        FileCase{"null_at_top", "null", std::nullopt}),
    [](const testing::TestParamInfo<FileCase>& row) { return std::string(row.param.name); });

// An absent file must not pass for an empty list: it throws, where {"version": 1} yields no names.
TEST(LoadEndpointsFile, MissingFileIsRefused) {
    test::TempDir dir;
    EXPECT_THROW(load_endpoints(dir.path() / "absent.json"), EndpointError);
    EXPECT_THROW(resolve_endpoints(dir.path() / "absent.json"), EndpointError);
}

// On Linux a folder can be opened for reading and only the read fails, so a check of the open
// alone would not catch this.
TEST(LoadEndpointsFile, FolderInsteadOfFileIsRefused) {
    test::TempDir dir;
    EXPECT_THROW(load_endpoints(dir.path()), EndpointError);
}

// A name without an ASCII form fails the whole file, before anything is looked up, whatever
// other names it holds.
class NameWithoutAsciiForm : public testing::TestWithParam<std::string> {};

// That load_endpoints accepts the same file shows that the refusal comes from the ASCII conversion
// and not from the parsing.
TEST_P(NameWithoutAsciiForm, FailsTheWholeResolution) {
    test::TempDir dir;
    const std::string content =
        R"({"providers": {"p": ["good.example"]}, "custom_endpoints": [")" + GetParam() + "\"]}";
    const auto file = write_file(dir, content);
    EXPECT_NO_THROW(load_endpoints(file));
    EXPECT_THROW(resolve_endpoints(file), EndpointError);
}

// The first four have an empty label and the fifth a label of 64 characters, one over the DNS
// limit of 63. The sixth has only 61 characters, but "xn--", the 60 ASCII letters, a hyphen and at
// least one digit for the ü make 66 or more. The last holds a prohibited code point.
INSTANTIATE_TEST_SUITE_P(Names, NameWithoutAsciiForm,
                         testing::Values("a..b", ".leading.example", "two.dots..", ".",
                                         std::string(64, 'a') + ".example",
                                         "x." + std::string(30, 'u') + std::string(30, 'v') +
                                             "\\u00fc.example",
                                         "\\u200e.example"));

// No value in ascii means that the label has no ASCII form; it is a result of its own and not an
// empty string.
struct LabelCase {
    const char* name;
    std::string label;
    std::optional<std::string> ascii;
};

void PrintTo(const LabelCase& c, std::ostream* os) { *os << c.name; }

class LabelToAscii : public testing::TestWithParam<LabelCase> {};

TEST_P(LabelToAscii, GivesTheIdna2003Form) {
    EXPECT_EQ(idna::label_to_ascii(GetParam().label), GetParam().ascii);
}

// Only labels with non-ASCII characters are mapped: "BÜCHER" is folded, "Example" keeps its
// capital. Fullwidth letters and ß map to plain ASCII, so they get no "xn--" prefix. A soft hyphen
// maps to nothing and leaves an empty label, which is refused. U+30000 was unassigned in Unicode
// 3.2, on which IDNA2003 rests, and is let through.
INSTANTIATE_TEST_SUITE_P(
    Cases, LabelToAscii,
    testing::Values(LabelCase{"buecher", utf8(u8"bücher"), "xn--bcher-kva"},
                    LabelCase{"muenchen", utf8(u8"münchen"), "xn--mnchen-3ya"},
                    LabelCase{"capitals_folded", utf8(u8"BÜCHER"), "xn--bcher-kva"},
                    LabelCase{"japanese", utf8(u8"日本語"), "xn--wgv71a119e"},
                    LabelCase{"cyrillic", utf8(u8"правительство"), "xn--80aealotwbjpid2k"},
                    LabelCase{"sharp_s_mapped", utf8(u8"straße"), "strasse"},
                    LabelCase{"fullwidth_becomes_ascii", utf8(u8"ＡＢＣ"), "abc"},
                    LabelCase{"ascii_unchanged", "Example", "Example"},
                    LabelCase{"unassigned_allowed", utf8(u8"a\U00030000"), "xn--a-q143a"},
                    LabelCase{"invalid_utf8", "\xff\xfe", std::nullopt},
                    LabelCase{"maps_to_nothing", utf8(u8"\u00ad"), std::nullopt},
                    LabelCase{"prohibited_code_point", utf8(u8"a\u200e"), std::nullopt},
                    LabelCase{"ace_prefix_with_non_ascii", utf8(u8"xn--bücher"), std::nullopt},
                    LabelCase{"too_long_after_encoding", std::string(60, 'z') + utf8(u8"ü"),
                              std::nullopt}),
    [](const testing::TestParamInfo<LabelCase>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace vorn::network
