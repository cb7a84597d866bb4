#include "runner.h"

#include "process.h"

namespace vorn {
namespace {

const std::string POWERSHELL = "powershell.exe";
const std::string REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD

// Length of the valid UTF-8 sequence at text[i], or 0 when it is not one. Overlong forms,
// surrogates and code points above U+10FFFF are invalid.
std::size_t _utf8_sequence_length(std::string_view text, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char lead = byte(i);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (i + length > text.size()) return 0;
    if (byte(i + 1) < low || byte(i + 1) > high) return 0;
    for (std::size_t k = 2; k < length; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    }
    return length;
}

// UTF-8 with every invalid byte replaced by U+FFFD, and CR LF or a lone CR turned into LF.
std::string _decode(std::string_view raw) {
    std::string text;
    text.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size();) {
        if (raw[i] == '\r') {
            text += '\n';
            i += (i + 1 < raw.size() && raw[i + 1] == '\n') ? 2 : 1;
            continue;
        }
        std::size_t length = _utf8_sequence_length(raw, i);
        if (length == 0) {
            text += REPLACEMENT;
            ++i;
        } else {
            text.append(raw.substr(i, length));
            i += length;
        }
    }
    return text;
}

std::string _trim(std::string_view text) {
    constexpr std::string_view BLANKS = " \t\n\r\f\v";
    std::size_t first = text.find_first_not_of(BLANKS);
    if (first == std::string_view::npos) return {};
    std::size_t last = text.find_last_not_of(BLANKS);
    return std::string(text.substr(first, last - first + 1));
}

bool _is_single_quote(std::string_view text, std::size_t i, std::size_t& length) {
    if (text[i] == '\'') {
        length = 1;
        return true;
    }
    // U+2018..U+201B are E2 80 98..9B in UTF-8.
    if (i + 2 < text.size() && text[i] == '\xE2' && text[i + 1] == '\x80' &&
        static_cast<unsigned char>(text[i + 2]) >= 0x98 &&
        static_cast<unsigned char>(text[i + 2]) <= 0x9B) {
        length = 3;
        return true;
    }
    return false;
}

}  // namespace

CommandResult _powershell(const std::string& script) {
    ProcessOutput output;
    try {
        output = run_process(POWERSHELL, {"-NoProfile", "-NonInteractive", "-ExecutionPolicy",
                                          "Bypass", "-Command", script});
    } catch (const ProcessStartError& error) {
        throw PowerShellError(error.what());
    }
    return CommandResult{output.exit_code == 0, _trim(_decode(output.out)),
                         _trim(_decode(output.err))};
}

CommandResult _powershell_reporting(const std::string& script) {
    try {
        return _powershell(script);
    } catch (const PowerShellError& error) {
        return CommandResult{false, "", error.what()};
    }
}

std::string ps_quote(std::string_view value) {
    std::string quoted = "'";
    quoted.reserve(value.size() + 2);
    for (std::size_t i = 0; i < value.size();) {
        std::size_t length = 1;
        if (_is_single_quote(value, i, length)) {
            quoted.append(value.substr(i, length));
        }
        quoted.append(value.substr(i, length));
        i += length;
    }
    quoted += '\'';
    return quoted;
}

std::string ps_list(const std::vector<std::string>& values) {
    std::string list = "@(";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) list += ',';
        list += ps_quote(values[i]);
    }
    list += ')';
    return list;
}

}  // namespace vorn
