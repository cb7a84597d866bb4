// A program hosted like the service, for the service-host tests:
//   vorn-host-probe MARKER MODE
// The body appends "started" to MARKER, then by MODE: "fail" returns 3 at once; "return" calls
// listening, appends "listening" and returns 5; "listen" calls listening, appends "listening"
// and waits forever, as the service does.
#include <chrono>
#include <string>
#include <thread>

#include "file_ops.h"
#include "service_host.h"

int main(int argc, char** argv) {
    if (argc != 3) return 100;
    const std::string marker = argv[1];
    const std::string mode = argv[2];
    return vorn::run_hosted([&](const std::function<void()>& listening) {
        vorn::append_to_file(marker, "started\n");
        if (mode == "fail") return 3;
        listening();
        vorn::append_to_file(marker, "listening\n");
        if (mode == "return") return 5;
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    });
}
