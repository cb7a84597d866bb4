/*
 * Checks the JSON reader and writers against exact texts, and the choice of the data directory.
 * Most tests parse a value and compare what to_line, to_sorted_line or to_indented writes. The
 * nesting tests build their input with nested() and run the deepest accepted value on a thread
 * whose stack on_small_stack limits, so that recursion too deep for such a stack shows up here.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>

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
    // The input is already in line form, with a space after each colon and comma, so it has to
    // come back character for character.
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
    // Reading the written form back must give the original bytes, so the escapes lose nothing.
    EXPECT_EQ(parse_json(GetParam().written)->get<std::string>(), GetParam().input);
}

// A code point above U+FFFF needs two escapes: U+1F600 less 0x10000 is 0xF600, whose upper ten
// bits give d83d and lower ten de00. 0x7F is escaped too, though JSON does not demand it.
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
    // \xC3 opens a two-byte sequence, but the closing quote follows it.
    EXPECT_FALSE(parse_json("{\"a\": \"\xC3\"}"));
    EXPECT_FALSE(parse_json(""));
    EXPECT_FALSE(parse_json("{} x"));
    EXPECT_TRUE(parse_json(" \r\n{\"op\": \"status\"}\r\n"));
}

std::string nested(int depth, const std::string& inner = "") {
    return std::string(static_cast<std::size_t>(depth), '[') + inner +
           std::string(static_cast<std::size_t>(depth), ']');
}

// Runs `work` on a thread with a stack of `bytes` and waits for it.
void on_small_stack(std::size_t bytes, const std::function<void()>& work) {
    // A failed ASSERT returns from this helper only; the calling test goes on.
    pthread_attr_t attributes;
    ASSERT_EQ(::pthread_attr_init(&attributes), 0);
    ASSERT_EQ(::pthread_attr_setstacksize(&attributes, bytes), 0);
    pthread_t thread;
    // pthread_create passes a single pointer, so the work travels as a heap copy.
    auto* job = new std::function<void()>(work);
    ASSERT_EQ(::pthread_create(
                  &thread, &attributes,
                  [](void* raw) -> void* {
                      // The new thread takes ownership and frees the copy when it ends.
                      std::unique_ptr<std::function<void()>> mine(static_cast<std::function<void()>*>(raw));
                      (*mine)();
                      return nullptr;
                  },
                  job),
              0);
    ::pthread_join(thread, nullptr);
    ::pthread_attr_destroy(&attributes);
}

TEST(JsonText, NestingBeyondTheLimitIsRefusedAndTheLimitIsSafeOnASmallStack) {
    EXPECT_FALSE(parse_json(nested(MAX_JSON_DEPTH + 1)).has_value());
    EXPECT_FALSE(parse_json(nested(16 * 1024)).has_value()) << "a 32 KB nested array";
    // The inner arrays alone would pass; the object around them makes MAX_JSON_DEPTH + 1 levels.
    EXPECT_FALSE(parse_json("{\"op\": \"status\", \"action\": " + nested(MAX_JSON_DEPTH) + "}"))
        << "the object itself is one level";
    EXPECT_TRUE(parse_json("\"" + std::string(1000, '[') + "\\\"\"").has_value())
        << "brackets and escaped quotes inside a text do not count";

    // The deepest value that passes can be copied, compared and written on a 64 KiB stack.
    on_small_stack(64 * 1024 * VORN_TEST_STACK_SCALE, [] {
        // Parsing happens on the small stack as well, and so does the destruction of both values
        // when the lambda ends.
        const auto value = parse_json(nested(MAX_JSON_DEPTH, "1"));
        ASSERT_TRUE(value.has_value());
        const Json copy = *value;
        EXPECT_EQ(copy, *value);
        EXPECT_EQ(to_line(copy), nested(MAX_JSON_DEPTH, "1"));
        // Nested arrays have no keys to reorder, so both forms must be equally long.
        EXPECT_EQ(to_sorted_line(copy).size(), to_line(copy).size());
        EXPECT_FALSE(to_indented(copy).empty());
    });
}

TEST(DataDirectory, FollowsProgramDataThenHome) {
    EXPECT_EQ(data_directory_for(std::filesystem::path("/pd"), "/home/u"), std::filesystem::path("/pd/VORN"));
    EXPECT_EQ(data_directory_for(std::nullopt, "/home/u"), std::filesystem::path("/home/u/VORN"));
    // An empty path is still a given one: it does not fall back to the home folder, and the result
    // is the relative "VORN".
    EXPECT_EQ(data_directory_for(std::filesystem::path(""), "/home/u"), std::filesystem::path("VORN"));
}

}  // namespace
}  // namespace vorn
