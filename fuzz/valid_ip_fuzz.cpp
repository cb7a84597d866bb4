// Address texts: a text the address rules accept comes out in a canonical form that is
// accepted again unchanged and holds only printable ASCII, no blank and at most one "%" (before
// a zone): anything else would make the firewall refuse the whole rule.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "network_control.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using vorn::network_control::_valid_ip;
    const auto canonical = _valid_ip(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!canonical) return 0;
    FUZZ_CHECK(!canonical->empty());
    for (const char c : *canonical) FUZZ_CHECK(c > ' ' && c <= '~');
    FUZZ_CHECK(canonical->find('%') == canonical->rfind('%'));
    FUZZ_CHECK(_valid_ip(*canonical) == canonical);
    return 0;
}
