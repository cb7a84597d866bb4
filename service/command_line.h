#pragma once
// The Windows command-line rules that CommandLineToArgvW reverses. Portable, so the quoting is
// tested on every platform; used by process_windows.cpp.

#include <string>
#include <string_view>
#include <vector>

namespace vorn {

// One argument: wrapped in double quotes when it is empty or holds a blank or tab; a double
// quote inside is preceded by a backslash; backslashes before a double quote are doubled.
std::string quote_windows_argument(std::string_view argument);

// The program name and the quoted arguments joined by single blanks.
std::string windows_command_line(std::string_view program, const std::vector<std::string>& args);

}  // namespace vorn
