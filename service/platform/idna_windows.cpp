#include <windows.h>

#include <algorithm>

#include "idna.h"

namespace vorn::idna {
namespace {

constexpr std::size_t MAX_LABEL_LENGTH = 63;

bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Invalid UTF-8 has no ASCII form, so the conversion here is strict.
std::optional<std::wstring> to_utf16(std::string_view utf8) {
    const int size = static_cast<int>(utf8.size());
    const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, nullptr, 0);
    if (length <= 0) return std::nullopt;
    std::wstring out(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, out.data(), length);
    return out;
}

}  // namespace

std::optional<std::string> label_to_ascii(std::string_view utf8_label) {
    // ToASCII leaves an all-ASCII label as it is (RFC 3490 4.1, step 2 applies to others only).
    if (is_ascii(utf8_label)) {
        if (utf8_label.empty() || utf8_label.size() > MAX_LABEL_LENGTH) return std::nullopt;
        return std::string(utf8_label);
    }
    if (utf8_label.size() > 1024 || utf8_label.find('\0') != std::string_view::npos) return std::nullopt;
    const auto wide = to_utf16(utf8_label);
    if (!wide) return std::nullopt;

    wchar_t ascii[256];
    const int length = IdnToAscii(IDN_ALLOW_UNASSIGNED, wide->data(), static_cast<int>(wide->size()),
                                  ascii, static_cast<int>(std::size(ascii)));
    if (length <= 0) return std::nullopt;
    const std::wstring_view result(ascii, static_cast<std::size_t>(length));
    // IdnToAscii takes whole names: a label that held a dot-like separator (U+3002 and its
    // kin) came back as several labels, which one label cannot be.
    if (result.size() > MAX_LABEL_LENGTH || result.find(L'.') != std::wstring_view::npos ||
        std::any_of(result.begin(), result.end(), [](wchar_t c) { return c >= 0x80; })) {
        return std::nullopt;
    }
    return std::string(result.begin(), result.end());
}

}  // namespace vorn::idna
