// The stand-in's script reader: tokens lie in order inside the script, words, blanks and
// punctuation are the script's own bytes, and matching never fails on any text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "script.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vorn::sim;
    const std::string_view script(reinterpret_cast<const char*>(data), size);
    const Tokens read = tokenize(script);
    std::size_t next = 0;
    for (const Token& token : read.tokens) {
        FUZZ_CHECK(token.offset >= next && token.offset < script.size());
        if (token.kind == TokenKind::quoted) {
            next = token.offset + 1;
            continue;
        }
        FUZZ_CHECK(!token.text.empty() &&
                   script.substr(token.offset, token.text.size()) == token.text);
        next = token.offset + token.text.size();
    }
    const Match match = match_script(script);
    FUZZ_CHECK(match.script.has_value() != !match.error.empty());
    if (match.script) FUZZ_CHECK(read.error.empty());
    return 0;
}
