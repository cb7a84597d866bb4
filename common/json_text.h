#pragma once
// The JSON text forms both programs write. Every form is pure ASCII: characters outside
// 0x20..0x7E are escaped (lowercase \u, surrogate pairs above U+FFFF). Members keep their
// insertion order, except in to_sorted_line, which sorts every object's members by key.
// All functions are pure and safe to call from any thread.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vorn {

using Json = nlohmann::ordered_json;

// Files in the data directory: two-space indentation, CR LF between lines, no final line end.
std::string to_indented(const Json& value);

// Wire lines and audit records: ", " and ": ", no other white space, no line end.
std::string to_line(const Json& value);

// The MAC input of an audit record: the one-line form with members sorted at every depth.
std::string to_sorted_line(const Json& value);

// Containers nested deeper than this are refused: writing, copying and comparing a value recurse
// once per level, and no file or message of this system comes near it, so a hostile text cannot
// use up a thread's stack, however small.
inline constexpr int MAX_JSON_DEPTH = 64;

// Parses UTF-8 JSON text. Returns nothing for text that is not valid JSON, including text that
// starts with a byte-order mark and text that is not valid UTF-8, and for text nested deeper
// than MAX_JSON_DEPTH.
std::optional<Json> parse_json(std::string_view text);

}  // namespace vorn
