// A program hosted like the service, for the service-host tests:
//   vorn-host-probe MARKER MODE [STALL_MS]
// The body appends "started" to MARKER, then by MODE: "fail" returns 3 at once; "return" calls
// listening, appends "listening" and returns 5; "listen" calls listening, appends "listening"
// and waits forever, as the service does; "pending" never calls listening and waits forever;
// "steps" runs this program three times as a child in mode "sleep" (a 1.5 s body), appending
// "step" after each, then listens as "listen" does. STALL_MS replaces the host's stall limit.
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "file_ops.h"
#include "process.h"
#include "service_host.h"

namespace {

[[noreturn]] void wait_forever() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) return 100;
    const std::string marker = argv[1];
    const std::string mode = argv[2];
    const std::chrono::milliseconds stall_limit =
        argc == 4 ? std::chrono::milliseconds(std::atol(argv[3])) : vorn::START_STALL_LIMIT;
    return vorn::run_hosted(
        [&](const std::function<void()>& listening) {
            if (mode == "sleep") {
                std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                return 0;
            }
            vorn::append_to_file(marker, "started\n");
            if (mode == "fail") return 3;
            if (mode == "pending") wait_forever();
            if (mode == "steps") {
                for (int step = 0; step < 3; ++step) {
                    vorn::run_process(argv[0], {marker, "sleep"});
                    vorn::append_to_file(marker, "step\n");
                }
            }
            listening();
            vorn::append_to_file(marker, "listening\n");
            if (mode == "return") return 5;
            wait_forever();
        },
        stall_limit);
}
