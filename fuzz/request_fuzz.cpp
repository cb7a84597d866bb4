// The request handler: any bytes as a request line get exactly one reply line, a JSON object
// with a boolean ok, in the one-line form. The first byte picks whether the peer counts as an
// administrator, so both sides of the recovery and reset check are reached.
//
// The handler runs against a real Core in a fresh data directory, starting ENABLED, with no
// powershell.exe to find: enforcement fails fast, as it does on a machine without it.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "fuzz_check.h"
#include "service.h"

namespace {

struct Fixture {
    Fixture() {
        char pattern[] = "/tmp/vorn-request-fuzz-XXXXXX";
        folder = ::mkdtemp(pattern);
        std::filesystem::create_directories(folder / "empty-path");
        ::setenv("PATH", (folder / "empty-path").c_str(), 1);
        std::ofstream(folder / "state.json")
            << "{\"mode\": \"ENABLED\", \"reason\": \"HUMAN_RESET\"}";
        core = std::make_unique<vorn::Core>(folder);
        handler = std::make_unique<vorn::H>(*core);
    }
    ~Fixture() {
        handler.reset();
        core.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    std::filesystem::path folder;
    std::unique_ptr<vorn::Core> core;
    std::unique_ptr<vorn::H> handler;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Fixture fixture;
    if (size == 0) return 0;
    const bool administrator = data[0] & 1;
    const std::string_view line(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string reply = fixture.handler->handle(line, [&] {
        return vorn::RequestPeer{"127.0.0.1:40000", vorn::Peer{administrator, "uid 0"}};
    });
    FUZZ_CHECK(!reply.empty() && reply.find('\n') == reply.size() - 1);
    const auto parsed = vorn::parse_json(reply);
    FUZZ_CHECK(parsed && parsed->is_object() && (*parsed)["ok"].is_boolean());
    FUZZ_CHECK(vorn::to_line(*parsed) + "\n" == reply);
    return 0;
}
