#pragma once
// IDNA 2003 ToASCII (RFC 3490, unassigned code points allowed) for one domain label.
// libidn on POSIX (idna_libidn.cpp), IdnToAscii on Windows (idna_windows.cpp). Thread-safe.

#include <optional>
#include <string>
#include <string_view>

namespace vorn::idna {

// The ASCII form of a UTF-8 label, or nothing when the label has none.
std::optional<std::string> label_to_ascii(std::string_view utf8_label);

}  // namespace vorn::idna
