#pragma once
// Script output with each run of \uXXXX escapes read back (script_values.h), so that tests can
// state what a script wrote in plain text. A run that cannot be read becomes "<unreadable>".
// Needs vorn_service_core.

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include "script_values.h"

namespace vorn::test {

inline std::string read_back_escapes(std::string_view out) {
    const auto is_escape = [&](std::size_t i) {
        return i + 6 <= out.size() && out[i] == '\\' && out[i + 1] == 'u' &&
               std::all_of(out.begin() + static_cast<std::ptrdiff_t>(i + 2),
                           out.begin() + static_cast<std::ptrdiff_t>(i + 6),
                           [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
    };
    std::string plain;
    for (std::size_t i = 0; i < out.size();) {
        std::size_t end = i;
        while (is_escape(end)) end += 6;
        if (end == i) {
            plain += out[i++];
            continue;
        }
        plain += read_escaped(out.substr(i, end - i)).value_or("<unreadable>");
        i = end;
    }
    return plain;
}

}  // namespace vorn::test
