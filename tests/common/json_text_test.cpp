#include <gtest/gtest.h>

#include "data_dir.h"
#include "json_text.h"

namespace vorn {
namespace {

TEST(JsonText, IndentedFormUsesCrLfTwoSpacesAndEmptyBrackets) {
    const Json value = Json::parse(R"({"mode": "BLOCKED", "list": [1, [], {}], "obj": {"a": true}})");
    EXPECT_EQ(to_indented(value),
              "{\r\n  \"mode\": \"BLOCKED\",\r\n  \"list\": [\r\n    1,\r\n    [],\r\n    {}\r\n  ],"
              "\r\n  \"obj\": {\r\n    \"a\": true\r\n  }\r\n}");
    EXPECT_EQ(to_indented(Json::object()), "{}");
    EXPECT_EQ(to_indented(Json::array()), "[]");
}

TEST(JsonText, LineFormKeepsInsertionOrderAndSortedFormSortsEveryDepth) {
    const Json value = Json::parse(R"({"ts": "t", "event": "E", "detail": {"z": 1, "a": [{"y": null, "b": 2.5}]}})");
    EXPECT_EQ(to_line(value), R"({"ts": "t", "event": "E", "detail": {"z": 1, "a": [{"y": null, "b": 2.5}]}})");
    EXPECT_EQ(to_sorted_line(value), R"({"detail": {"a": [{"b": 2.5, "y": null}], "z": 1}, "event": "E", "ts": "t"})");
    EXPECT_EQ(to_line(Json::parse(R"({"a": [], "b": {}})")), R"({"a": [], "b": {}})");
}

struct EscapeCase {
    const char* name;
    std::string input;
    std::string written;
};

class JsonEscapes : public testing::TestWithParam<EscapeCase> {};

TEST_P(JsonEscapes, WritesPureAscii) {
    EXPECT_EQ(to_line(Json(GetParam().input)), GetParam().written);
    EXPECT_EQ(parse_json(GetParam().written)->get<std::string>(), GetParam().input);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonEscapes,
    testing::Values(EscapeCase{"quote_backslash", "a\"b\\c", R"("a\"b\\c")"},
                    EscapeCase{"named_controls", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
                    EscapeCase{"other_control", std::string("\x01\x1f\x7f", 3), R"("\u0001\u001f\u007f")"},
                    EscapeCase{"latin", "M\xC3\xBCnchen", R"("M\u00fcnchen")"},
                    EscapeCase{"typographic_quote", "\xE2\x80\x99", R"("\u2019")"},
                    EscapeCase{"astral", "\xF0\x9F\x98\x80", R"("\ud83d\ude00")"},
                    EscapeCase{"slash_unescaped", "a/b", R"("a/b")"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(JsonText, ParseRejectsByteOrderMarkAndInvalidUtf8) {
    EXPECT_FALSE(parse_json("\xEF\xBB\xBF{}"));
    EXPECT_FALSE(parse_json("{\"a\": \"\xFF\"}"));
    EXPECT_FALSE(parse_json("{\"a\": \"\xC3\"}"));
    EXPECT_FALSE(parse_json(""));
    EXPECT_FALSE(parse_json("{} x"));
    EXPECT_TRUE(parse_json(" \r\n{\"op\": \"status\"}\r\n"));
}

TEST(DataDirectory, FollowsProgramDataThenHome) {
    EXPECT_EQ(data_directory_for(std::filesystem::path("/pd"), "/home/u"), std::filesystem::path("/pd/VORN"));
    EXPECT_EQ(data_directory_for(std::nullopt, "/home/u"), std::filesystem::path("/home/u/VORN"));
    EXPECT_EQ(data_directory_for(std::filesystem::path(""), "/home/u"), std::filesystem::path("VORN"));
}

}  // namespace
}  // namespace vorn
