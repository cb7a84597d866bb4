// Endpoint files: any content either fails with EndpointError or yields distinct, sorted,
// trimmed (ASCII blanks), ASCII-lower-case names.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "network.h"
#include "text.h"

namespace {

// One file for the whole run, removed when the fuzzer ends.
struct EndpointFile {
    EndpointFile()
        : path(std::filesystem::temp_directory_path() /
               ("vorn-endpoints-fuzz-" + std::to_string(::getpid()) + ".json")) {}
    ~EndpointFile() {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
    const std::filesystem::path path;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const EndpointFile file;
    std::ofstream(file.path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    std::vector<std::string> names;
    try {
        names = vorn::network::load_endpoints(file.path);
    } catch (const vorn::EndpointError&) {
        return 0;
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        constexpr std::string_view BLANKS = " \t\n\r\f\v";
        FUZZ_CHECK(!names[i].empty() && BLANKS.find(names[i].front()) == std::string_view::npos &&
                   BLANKS.find(names[i].back()) == std::string_view::npos);
        FUZZ_CHECK(vorn::lower_ascii(names[i]) == names[i]);
        if (i > 0) FUZZ_CHECK(names[i - 1] < names[i]);
    }
    return 0;
}
