#include "script_values.h"

#include "json_text.h"
#include "text.h"

namespace vorn {
namespace {

bool _is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool _only_escapes(std::string_view text) {
    if (text.size() % 6 != 0) return false;
    for (std::size_t i = 0; i < text.size(); i += 6) {
        if (text[i] != '\\' || text[i + 1] != 'u') return false;
        for (std::size_t k = 2; k < 6; ++k) {
            if (!_is_hex(text[i + k])) return false;
        }
    }
    return true;
}

}  // namespace

std::string ps_escaped(std::string_view expression) {
    // foreach, not ForEach-Object: Windows PowerShell 5.1 takes tens of microseconds a pipeline
    // item, and a listing of many rules has thousands of characters.
    return "(-join $(foreach ($c in ([string](" + std::string(expression) +
           ")).ToCharArray()) { '\\u{0:x4}' -f [int]$c }))";
}

std::optional<std::string> read_escaped(std::string_view escaped) {
    if (!_only_escapes(escaped)) return std::nullopt;
    // A JSON string of escapes only: the JSON reader pairs the surrogates and refuses lone ones.
    const std::optional<Json> text = parse_json("\"" + std::string(escaped) + "\"");
    if (!text || !text->is_string()) return std::nullopt;
    return text->get<std::string>();
}

EscapedLines read_escaped_lines(std::string_view output) {
    EscapedLines lines;
    for (std::string& line : nonblank_lines(output)) {
        if (auto value = read_escaped(line)) {
            lines.values.push_back(std::move(*value));
        } else {
            lines.unreadable.push_back(std::move(line));
        }
    }
    return lines;
}

}  // namespace vorn
