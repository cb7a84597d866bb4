#pragma once
// Small text rules shared by the service's readers of configuration files and PowerShell output.
// Pure functions, safe from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json_text.h"

namespace vorn {

// Removes white space at both ends: ASCII blanks and controls 0x09-0x0D and 0x1C-0x1F, and the
// Unicode space separators, line and paragraph separators and U+0085.
std::string_view trim(std::string_view text);

// The lines of a program's output, each trimmed, with blank ones left out; LF or CR LF ends a line.
std::vector<std::string> nonblank_lines(std::string_view output);

// Lower-cases ASCII letters; other characters are kept.
std::string lower_ascii(std::string_view text);

// A JSON text as it is; any other value in its one-line JSON form.
std::string text_of(const Json& value);

// Why a configured name or path cannot be used, or nothing when it can. A NUL cuts the text
// short wherever it becomes a C string: the PowerShell command line, a name lookup.
std::optional<std::string> configured_text_fault(std::string_view text);

// The elements of object[member] as texts. A missing member, or one that is not a list, gives
// none: a text is never split into its characters.
std::vector<std::string> texts_of(const Json& object, const char* member);

// Sorts by byte value and drops repeats.
void sort_unique(std::vector<std::string>& texts);

// Appends the trimmed texts whose lower-case form ends in ".exe", as the application discovery
// takes them.
void add_exe_paths(const std::vector<std::string>& texts, std::vector<std::string>& paths);

}  // namespace vorn
