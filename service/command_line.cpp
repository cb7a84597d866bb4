#include "command_line.h"

namespace vorn {

std::string quote_windows_argument(std::string_view argument) {
    bool wrap = argument.empty() || argument.find_first_of(" \t") != std::string_view::npos;
    std::string quoted;
    quoted.reserve(argument.size() + 2);
    if (wrap) quoted += '"';
    std::size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            // 2n backslashes and \" give n backslashes and a literal quote.
            quoted.append(backslashes * 2 + 1, '\\');
        } else {
            // Backslashes not followed by a quote are taken literally.
            quoted.append(backslashes, '\\');
        }
        backslashes = 0;
        quoted += c;
    }
    if (wrap) {
        // Trailing backslashes sit before the closing quote, so they are doubled.
        quoted.append(backslashes * 2, '\\');
        quoted += '"';
    } else {
        quoted.append(backslashes, '\\');
    }
    return quoted;
}

std::string windows_command_line(std::string_view program, const std::vector<std::string>& args) {
    // The program name follows simpler rules (no backslash escapes, ends at the next quote);
    // a Windows file name holds no double quote, so wrapping it is enough.
    std::string line;
    if (program.empty() || program.find_first_of(" \t") != std::string_view::npos) {
        line = "\"" + std::string(program) + "\"";
    } else {
        line = std::string(program);
    }
    for (const auto& arg : args) {
        line += ' ';
        line += quote_windows_argument(arg);
    }
    return line;
}

}  // namespace vorn
