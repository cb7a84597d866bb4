#pragma once
// How a script hands back the values the service reads, whatever code page its output is in.
// A one-shot Windows PowerShell 5.1 writes a redirected stream with the writer its console host
// made at start-up, in the console's code page, so a character outside that page (東京 under
// code page 850) comes back as another one and a path as another path. Each value read back is
// therefore written as \uXXXX escapes of its UTF-16 code units: ASCII, which every code page
// keeps, made with a string method, a cast to [int] and -f only, all of which Constrained
// Language Mode allows ([Convert] and [Text.Encoding] are not among its core types).
//
// Pure functions; safe to call from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

// The PowerShell expression giving the text of `expression` as escapes; null and an empty text
// give an empty text.
std::string ps_escaped(std::string_view expression);

// The UTF-8 text of what ps_escaped wrote; nothing when `escaped` is anything else: another
// character, a short escape, or half of a surrogate pair alone, which no UTF-8 text can hold.
std::optional<std::string> read_escaped(std::string_view escaped);

// The errors of entries whose value cannot be read back: a path gets no rule, a name no stop.
inline constexpr const char* UNREADABLE_PATH =
    "PowerShell reported this path in a form that cannot be read back, so no rule can name it";
inline constexpr const char* UNREADABLE_NAME =
    "PowerShell reported this name in a form that cannot be read back, so it cannot be stopped";

// The output of a script that writes one escaped value a line, as the system holds the values;
// a line that is no escaped value goes to `unreadable` as it was written (trimmed), and blank
// lines are passed over.
struct EscapedLines {
    std::vector<std::string> values;
    std::vector<std::string> unreadable;
};
EscapedLines read_escaped_lines(std::string_view output);

}  // namespace vorn
