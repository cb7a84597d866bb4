/*
 * Writes JSON values as ASCII text, indented or on one line, and parses text back behind a depth
 * check. The two writers recurse through containers and hand other values to append_scalar; keys
 * and string values alike end in append_string, the one place where escaping happens. Each public
 * writer owns the output string, and the helpers only append to it.
 */
#include "json_text.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace vorn {
namespace {

constexpr char HEX[] = "0123456789abcdef";

void append_u_escape(std::string& out, std::uint32_t unit) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += HEX[(unit >> shift) & 0xF];
}

// Decodes one UTF-8 sequence at text[i]; advances i. Malformed input yields U+FFFD so that a
// writer never fails on text that came from the operating system.
std::uint32_t next_code_point(std::string_view text, std::size_t& i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    int length = 0;
    std::uint32_t cp = 0;
    // The smallest code point that needs this sequence length. The check after the loop uses it to
    // refuse overlong forms: C0 80 would otherwise decode to 0.
    std::uint32_t min = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, cp = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, cp = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, cp = lead & 0x07, min = 0x10000;
    } else {
        ++i;
        return 0xFFFD;
    }
    if (i + length > text.size()) {
        // Each failure consumes a single byte, so the bytes after a broken lead are examined
        // afresh: E2 41 at the end of the text gives U+FFFD and then A.
        ++i;
        return 0xFFFD;
    }
    for (int k = 1; k < length; ++k) {
        const unsigned char c = byte(i + k);
        if ((c & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        // Each continuation byte adds six bits: for C3 A9 the lead leaves 3, and 3 << 6 | 0x29 is
        // 0xE9.
        cp = (cp << 6) | (c & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return 0xFFFD;
    }
    i += length;
    return cp;
}

void append_string(std::string& out, std::string_view text) {
    out += '"';
    // The loop has no increment because next_code_point advances i, by at least one byte even on
    // malformed input, which is what ends the loop.
    for (std::size_t i = 0; i < text.size();) {
        const std::uint32_t cp = next_code_point(text, i);
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (cp >= 0x20 && cp <= 0x7E) {
                    out += static_cast<char>(cp);
                } else if (cp <= 0xFFFF) {
                    append_u_escape(out, cp);
                } else {
                    // U+1F600 leaves v = 0xF600; its upper bits 0x3D give D83D and its lower ten
                    // bits 0x200 give DE00.
                    const std::uint32_t v = cp - 0x10000;
                    append_u_escape(out, 0xD800 + (v >> 10));
                    append_u_escape(out, 0xDC00 + (v & 0x3FF));
                }
        }
    }
    out += '"';
}

void append_scalar(std::string& out, const Json& value) {
    if (value.is_string()) {
        append_string(out, value.get_ref<const std::string&>());
    } else {
        out += value.dump();  // null, booleans and numbers are ASCII already
    }
}

struct LineStyle {
    bool sorted;
};

void append_line(std::string& out, const Json& value, LineStyle style) {
    if (value.is_object()) {
        // Pointers to keys and values spare copying whole subtrees for the sort. They stay valid
        // because the value is not changed while it is written.
        std::vector<std::pair<const std::string*, const Json*>> items;
        for (auto it = value.begin(); it != value.end(); ++it) items.emplace_back(&it.key(), &it.value());
        if (style.sorted) {
            // Keys are compared by their raw UTF-8 bytes, before escaping and without regard to
            // locale, so "B" comes before "a". A changed order would change the MAC input.
            std::stable_sort(items.begin(), items.end(),
                             [](const auto& a, const auto& b) { return *a.first < *b.first; });
        }
        out += '{';
        for (std::size_t k = 0; k < items.size(); ++k) {
            if (k) out += ", ";
            append_string(out, *items[k].first);
            out += ": ";
            append_line(out, *items[k].second, style);
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& element : value) {
            if (!first) out += ", ";
            first = false;
            append_line(out, element, style);
        }
        out += ']';
    } else {
        append_scalar(out, value);
    }
}

// `depth` is the level of the value itself: its members go one level deeper and its closing
// bracket returns to `depth`. The opening bracket stays on the line of its key, so the caller has
// already written any indentation. Empty containers skip the line breaks and come out as {} or [].
void append_indented(std::string& out, const Json& value, int depth) {
    const auto newline = [&](int level) {
        out += "\r\n";
        out.append(static_cast<std::size_t>(level) * 2, ' ');
    };
    if (value.is_object() && !value.empty()) {
        out += '{';
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first) out += ',';
            first = false;
            newline(depth + 1);
            append_string(out, it.key());
            out += ": ";
            append_indented(out, it.value(), depth + 1);
        }
        newline(depth);
        out += '}';
    } else if (value.is_array() && !value.empty()) {
        out += '[';
        bool first = true;
        for (const auto& element : value) {
            if (!first) out += ',';
            first = false;
            newline(depth + 1);
            append_indented(out, element, depth + 1);
        }
        newline(depth);
        out += ']';
    } else if (value.is_object()) {
        out += "{}";
    } else if (value.is_array()) {
        out += "[]";
    } else {
        append_scalar(out, value);
    }
}

// The deepest nesting of brackets outside strings. Exact for valid JSON; for other text it only
// has to stop early, as the parser refuses that text anyway.
bool nested_within_limit(std::string_view text) {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // Sixty-four open containers pass; the sixty-fifth ends the scan.
            if (++depth > MAX_JSON_DEPTH) return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

}  // namespace

std::string to_indented(const Json& value) {
    std::string out;
    append_indented(out, value, 0);
    return out;
}

std::string to_line(const Json& value) {
    std::string out;
    append_line(out, value, LineStyle{false});
    return out;
}

std::string to_sorted_line(const Json& value) {
    std::string out;
    append_line(out, value, LineStyle{true});
    return out;
}

std::optional<Json> parse_json(std::string_view text) {
    // nlohmann/json skips a byte-order mark silently; to our readers it makes the text invalid.
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
    // The scan keeps only a counter and a flag, so text that is too deep is refused before the
    // parser builds anything from it.
    if (!nested_within_limit(text)) return std::nullopt;
    // The null pointer means no parser callback, and false turns exceptions off: invalid text
    // comes back as a discarded value, tested next.
    Json value = Json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

}  // namespace vorn
