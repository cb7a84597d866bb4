#pragma once
// How Windows PowerShell 5.1 writes redirected output: in the console's OEM code page, with the
// writer its console host makes before any command runs, so a script that sets
// [Console]::OutputEncoding (the prefix below) changes nothing of what reaches the pipe. The
// stand-in accepts that prefix, as Windows PowerShell runs it, and writes in the OEM code page
// all the same (to_console_code_page in sim_platform.h); a non-ASCII path then comes back altered
// as it would there, unless the script wrote it as escapes.
//
// Pure functions; safe to call from any thread.

#include <string>
#include <string_view>

namespace vorn::sim {

// The text, at the very start of the -Command script, that sets [Console]::OutputEncoding to
// UTF-8 without a byte-order mark; it has no effect on the output, and Constrained Language
// Mode refuses it.
inline constexpr std::string_view UTF8_OUTPUT_PREFIX =
    "[Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false); ";

// The script after the prefix, or the whole -Command text without one; `text` must outlive it.
std::string_view split_output_prefix(std::string_view text);

// UTF-8 text as code page 850 bytes, the OEM code page of Western European Windows. A character
// the code page lacks, and any byte that is not valid UTF-8, becomes '?' (Windows would pick a
// look-alike for some of them).
std::string to_oem_850(std::string_view utf8);

// What the service's escaping expression writes for a value: \uXXXX, lowercase, for each UTF-16
// code unit of the UTF-8 text.
std::string to_escapes(std::string_view utf8);

}  // namespace vorn::sim
