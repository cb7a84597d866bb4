// The JSON text forms: whatever parses comes back as the same value from every form the system
// writes, each form is pure ASCII, and writing is stable (writing a re-read value gives the
// same text).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "json_text.h"

namespace {

bool pure_ascii(std::string_view text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) > 0x7E) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vorn;
    const auto value = parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!value) return 0;
    for (const auto& write : {&to_line, &to_indented}) {
        const std::string text = write(*value);
        FUZZ_CHECK(pure_ascii(text));
        const auto again = parse_json(text);
        FUZZ_CHECK(again && *again == *value);
        FUZZ_CHECK(write(*again) == text);
    }
    const std::string sorted = to_sorted_line(*value);
    FUZZ_CHECK(pure_ascii(sorted));
    const auto sorted_again = parse_json(sorted);
    FUZZ_CHECK(sorted_again && to_sorted_line(*sorted_again) == sorted);
    return 0;
}
