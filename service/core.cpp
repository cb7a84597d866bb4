#include "core.h"

#include <array>
#include <charconv>
#include <cmath>
#include <string_view>

#include "file_ops.h"

namespace vorn {
namespace {

constexpr std::array<std::string_view, 4> ALLOWLIST = {"STOP", "START", "SET_VALUE", "READ_STATUS"};
constexpr double VALUE_MIN = 0.0;
constexpr double VALUE_MAX = 70.0;

// Upper-cases as full Unicode case mapping does, as far as the result can matter here: the
// texts compared with are ASCII, and the only other characters whose upper case is ASCII are
// dotless i, long s and the st ligatures.
std::string upper_for_match(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const std::string_view rest = std::string_view(text).substr(i);
        if (c >= 'a' && c <= 'z') {
            out += static_cast<char>(c - 'a' + 'A');
        } else if (rest.starts_with("\xC4\xB1")) {  // U+0131
            out += 'I', ++i;
        } else if (rest.starts_with("\xC5\xBF")) {  // U+017F
            out += 'S', ++i;
        } else if (rest.starts_with("\xEF\xAC\x85") || rest.starts_with("\xEF\xAC\x86")) {  // U+FB05, U+FB06
            out += "ST", i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

bool text_equals_upper(const Json& value, std::string_view expected) {
    return value.is_string() && upper_for_match(value.get<std::string>()) == expected;
}

std::string marker_text(const Json& value) {
    return value.is_string() ? value.get<std::string>() : to_line(value);
}

// White space as a decimal-number reader skips it: ASCII space and controls 0x09-0x0D and
// 0x1C-0x1F, and the Unicode space separators.
std::size_t white_space_length(std::string_view text) {
    static constexpr std::array<std::string_view, 17> WIDE = {
        "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
        "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87",
        "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE3\x80\x80"};
    static constexpr std::array<std::string_view, 2> MORE = {"\xE2\x80\xAF", "\xE2\x81\x9F"};
    if (text.empty()) return 0;
    const unsigned char c = static_cast<unsigned char>(text[0]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) return 1;
    for (auto space : WIDE) if (text.starts_with(space)) return space.size();
    for (auto space : MORE) if (text.starts_with(space)) return space.size();
    return 0;
}

std::string_view trim_number_text(std::string_view text) {
    while (std::size_t n = white_space_length(text)) text.remove_prefix(n);
    for (;;) {
        bool trimmed = false;
        for (std::size_t n = 1; n <= 3 && n <= text.size(); ++n) {
            if (white_space_length(text.substr(text.size() - n)) == n) {
                text.remove_suffix(n);
                trimmed = true;
                break;
            }
        }
        if (!trimmed) return text;
    }
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const char x = (a[i] >= 'A' && a[i] <= 'Z') ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        if (x != b[i]) return false;
    }
    return true;
}

// digits [. digits] | . digits, then an optional exponent; nothing else.
bool is_decimal(std::string_view text) {
    std::size_t i = 0;
    const auto digits = [&] {
        const std::size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        return i - start;
    };
    std::size_t mantissa = digits();
    if (i < text.size() && text[i] == '.') {
        ++i;
        mantissa += digits();
    }
    if (mantissa == 0) return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        if (digits() == 0) return false;
    }
    return i == text.size();
}

std::optional<double> parse_decimal_text(std::string_view text) {
    text = trim_number_text(text);
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    double number = 0;
    if (equals_ignoring_case(text, "inf") || equals_ignoring_case(text, "infinity")) {
        number = INFINITY;
    } else if (equals_ignoring_case(text, "nan")) {
        number = NAN;
    } else if (is_decimal(text)) {
        // Overflow is infinity and underflow zero, as a decimal reader gives them.
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
        if (error == std::errc::result_out_of_range) {
            const auto exponent = text.find_first_of("eE");
            const bool tiny = exponent != std::string_view::npos && text[exponent + 1] == '-';
            number = tiny ? 0.0 : INFINITY;
        } else if (error != std::errc() || end != text.data() + text.size()) {
            return std::nullopt;
        }
    } else {
        return std::nullopt;
    }
    return negative ? -number : number;
}

}  // namespace

std::optional<double> authorization_number(const Json& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
    if (value.is_number()) return value.get<double>();
    if (value.is_string()) return parse_decimal_text(value.get_ref<const std::string&>());
    return std::nullopt;
}

Core::Core(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)), audit_(data_dir_) {
    std::filesystem::create_directories(data_dir_);
    audit_.ensure_key();
    record_ = load_record(data_dir_ / "state.json");
    if (record_.is_null()) {
        record_ = Json{{"mode", "BLOCKED"}, {"reason", "FAIL_CLOSED"}};
        save();
    }
    last_ = "NONE";
}

Json Core::load_record(const std::filesystem::path& path) {
    try {
        auto parsed = parse_json(read_file(path));
        if (parsed && parsed->is_object()) return *parsed;
    } catch (const std::exception&) {
        // Missing or unreadable: fail closed below.
    }
    return nullptr;
}

Json Core::record() const {
    std::lock_guard lock(state_mutex_);
    return record_;
}

void Core::save() { replace_file_atomically(data_dir_ / "state.json", to_indented(record())); }

void Core::audit(const std::string& event, const Json& detail) { audit_.append(event, detail); }

void Core::switch_to(const char* mode, const char* reason) {
    {
        std::lock_guard lock(state_mutex_);
        record_ = Json{{"mode", mode}, {"reason", reason}};
    }
    save();
}

Json Core::status() {
    std::string last;
    const Json current = [&] {
        std::lock_guard lock(state_mutex_);
        last = last_;
        return record_;
    }();
    // A record without a mode cannot be reported; the request fails until a block replaces it.
    const Json& mode = current.at("mode");
    return Json{{"mode", mode}, {"reason", current.contains("reason") ? current["reason"] : Json("")},
                {"last", last}};
}

Json Core::block() {
    std::lock_guard transition(transition_mutex_);
    switch_to("BLOCKED", "HUMAN_EMERGENCY");
    return status();
}

bool Core::recovery() {
    std::lock_guard transition(transition_mutex_);
    if (record().at("mode") != "BLOCKED") return false;
    switch_to("RECOVERY", "HUMAN_RECOVERY");
    audit("RECOVERY", Json::object());
    return true;
}

bool Core::reset() {
    std::lock_guard transition(transition_mutex_);
    if (record().at("mode") != "RECOVERY") return false;
    switch_to("ENABLED", "HUMAN_RESET");
    audit("ENABLE", Json::object());
    return true;
}

std::pair<bool, std::string> Core::authorize(const Json& source, const Json& action, const Json& value) {
    Json current;
    {
        std::lock_guard lock(state_mutex_);
        last_ = marker_text(source) + ":" + marker_text(action);
        current = record_;
    }
    if (text_equals_upper(source, "AI") && current.at("mode") != "ENABLED") {
        audit("DENY", Json{{"a", action}});
        return {false, "AI_BLOCKED"};
    }
    const bool allowlisted = std::any_of(ALLOWLIST.begin(), ALLOWLIST.end(),
                                         [&](std::string_view name) { return text_equals_upper(action, name); });
    if (!allowlisted) return {false, "NOT_ALLOWLISTED"};
    if (!value.is_null()) {
        const auto number = authorization_number(value);
        if (!number) return {false, "INVALID_VALUE"};
        if (!(*number >= VALUE_MIN && *number <= VALUE_MAX)) return {false, "OUT_OF_RANGE"};
    }
    audit("ALLOW", Json{{"a", action}});
    return {true, "ALLOW"};
}

}  // namespace vorn
