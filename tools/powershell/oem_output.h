#pragma once
// How Windows PowerShell 5.1 writes redirected output: in the console's OEM code page unless the
// script first sets [Console]::OutputEncoding. The stand-in takes exactly the one prefix the
// service sends for UTF-8; a script without it gets its output in code page 850, the OEM code
// page of Western European Windows, so a non-ASCII path comes back altered as it would there.
//
// Pure functions; safe to call from any thread.

#include <string>
#include <string_view>

namespace vorn::sim {

// The exact text, at the very start of the -Command script, that switches the output to UTF-8
// without a byte-order mark.
inline constexpr std::string_view UTF8_OUTPUT_PREFIX =
    "[Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false); ";

struct Command {
    std::string_view script;  // the script after the prefix, or the whole text without one
    bool utf8_output = false;
};

// Splits the prefix off the -Command text; `text` must outlive the result.
Command split_output_prefix(std::string_view text);

// UTF-8 text as code page 850 bytes. A character the code page lacks, and any byte that is not
// valid UTF-8, becomes '?' (Windows would pick a look-alike for some of them).
std::string to_oem_850(std::string_view utf8);

}  // namespace vorn::sim
