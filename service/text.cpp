/*
 * Text helpers for values read from configuration and program output. trim is the base: it peels
 * one white-space character at a time through leading_space and trailing_space, and both the line
 * splitter and the .exe filter use it. White space is matched as UTF-8 byte sequences, without
 * decoding the text.
 */
#include "text.h"

#include <algorithm>
#include <array>

namespace vorn {
namespace {

// Gives the length in bytes of the white-space character at the start, 1 to 3, or 0 when there is
// none; the 0 is what ends the loops in trim.
std::size_t leading_space(std::string_view text) {
    static constexpr std::array<std::string_view, 19> WIDE = {
        "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
        "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87",
        "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9",
        "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    if (text.empty()) return 0;
    const unsigned char c = static_cast<unsigned char>(text[0]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) return 1;
    for (auto space : WIDE) {
        if (text.starts_with(space)) return space.size();
    }
    return 0;
}

std::size_t trailing_space(std::string_view text) {
    for (std::size_t n = 1; n <= 3 && n <= text.size(); ++n) {
        // The tail counts only when one space character fills it entirely. For "a\xC2\xA0", n = 1
        // sees a lone \xA0 and fails, and n = 2 matches.
        if (leading_space(text.substr(text.size() - n)) == n) return n;
    }
    return 0;
}

}  // namespace

std::string_view trim(std::string_view text) {
    while (const std::size_t n = leading_space(text)) text.remove_prefix(n);
    while (const std::size_t n = trailing_space(text)) text.remove_suffix(n);
    return text;
}

std::vector<std::string> nonblank_lines(std::string_view output) {
    std::vector<std::string> lines;
    while (!output.empty()) {
        // Without a line feed, find gives npos and the minimum makes the rest of the text the last
        // line.
        const std::size_t end = std::min(output.find('\n'), output.size());
        if (const std::string_view line = trim(output.substr(0, end)); !line.empty()) lines.emplace_back(line);
        // Skips the line feed too, but not past the end: for a last line "a", end + 1 is 2 and the
        // size is 1.
        output.remove_prefix(std::min(end + 1, output.size()));
    }
    return lines;
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string text_of(const Json& value) {
    return value.is_string() ? value.get<std::string>() : to_line(value);
}

std::optional<std::string> configured_text_fault(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return "holds a NUL character, which no script or lookup can carry";
    return std::nullopt;
}

std::vector<std::string> texts_of(const Json& object, const char* member) {
    std::vector<std::string> texts;
    if (!object.is_object() || !object.contains(member) || !object[member].is_array()) return texts;
    for (const auto& element : object[member]) texts.push_back(text_of(element));
    return texts;
}

void sort_unique(std::vector<std::string>& texts) {
    std::sort(texts.begin(), texts.end());
    // std::unique drops only neighbouring repeats, so the sort has to come first.
    texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
}

void add_exe_paths(const std::vector<std::string>& texts, std::vector<std::string>& paths) {
    for (const std::string& text : texts) {
        const std::string_view path = trim(text);
        // Only the comparison uses lower case; the path is stored with its own letters, so "
        // C:\A.EXE " is added as "C:\A.EXE".
        if (lower_ascii(path).ends_with(".exe")) paths.emplace_back(path);
    }
}

}  // namespace vorn
