#include "idna.h"

// libidn's own idna.h has the same name as ours, so ToASCII (RFC 3490 section 4.1) is put
// together here from its Nameprep profile and its Punycode encoder.
#include <punycode.h>
#include <stringprep.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace vorn::idna {

namespace {

constexpr std::size_t MAX_LABEL_LENGTH = 63;
constexpr std::string_view ACE_PREFIX = "xn--";

template <typename T>
using CBuffer = std::unique_ptr<T, decltype(&std::free)>;

bool _is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool _has_ace_prefix(std::string_view label) {
    if (label.size() < ACE_PREFIX.size()) return false;
    for (std::size_t i = 0; i < ACE_PREFIX.size(); ++i) {
        char c = label[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != ACE_PREFIX[i]) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> label_to_ascii(std::string_view utf8_label) {
    std::string label(utf8_label);
    if (!_is_ascii(label)) {
        // The C interface ends the text at a zero byte; such a label has no sound conversion.
        if (label.find('\0') != std::string::npos) return std::nullopt;
        char* prepared_raw = nullptr;
        // Flags 0 allow unassigned code points. Invalid UTF-8 fails here.
        if (stringprep_profile(label.c_str(), &prepared_raw, "Nameprep",
                               static_cast<Stringprep_profile_flags>(0)) != STRINGPREP_OK) {
            std::free(prepared_raw);
            return std::nullopt;
        }
        const CBuffer<char> prepared(prepared_raw, &std::free);
        label = prepared.get();
        // U+3002 and its full- and half-width forms (which Nameprep turns into "." and U+3002)
        // separate labels (RFC 3490 3.1): text holding one is a name, not a label.
        if (label.find('.') != std::string::npos || label.find("\xE3\x80\x82") != std::string::npos) {
            return std::nullopt;
        }
    }
    if (!_is_ascii(label)) {
        if (_has_ace_prefix(label)) return std::nullopt;
        std::size_t length = 0;
        const CBuffer<std::uint32_t> code_points(
            stringprep_utf8_to_ucs4(label.data(), static_cast<ssize_t>(label.size()), &length),
            &std::free);
        if (!code_points) return std::nullopt;
        char encoded[MAX_LABEL_LENGTH + 1] = {};
        std::size_t encoded_length = MAX_LABEL_LENGTH - ACE_PREFIX.size();
        if (punycode_encode(length, code_points.get(), nullptr, &encoded_length, encoded) !=
            PUNYCODE_SUCCESS) {
            return std::nullopt;
        }
        label = std::string(ACE_PREFIX) + std::string(encoded, encoded_length);
    }
    if (label.empty() || label.size() > MAX_LABEL_LENGTH) return std::nullopt;
    return label;
}

}  // namespace vorn::idna
