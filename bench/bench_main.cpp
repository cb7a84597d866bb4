// The benchmark program: protocol throughput and latency against a baseline server, the cost of
// an emergency block and of a status query in BLOCKED, the block's time at Windows-like
// PowerShell start-up costs, and the PowerShell starts per minute of a settled isolation, and the address rules during the
// background refresh. Run it through scripts/bench.sh; naming sections (protocol, block,
// block-time, starts, address, hosts) runs only those.

#include <cstdio>
#include <cstring>
#include <exception>
#include <string_view>
#include <thread>
#include <utility>

#include "benchmarks.h"

int main(int argc, char** argv) {
    const std::pair<std::string_view, void (*)()> sections[] = {
        {"protocol", vorn::bench::run_protocol_benchmark},
        {"block", vorn::bench::run_block_benchmark},
        {"block-time", vorn::bench::run_block_time_benchmark},
        {"starts", vorn::bench::run_starts_benchmark},
        {"address", vorn::bench::run_address_benchmark},
        {"hosts", vorn::bench::run_host_benchmark},
    };
    const auto wanted = [&](std::string_view name) {
        if (argc < 2) return true;
        for (int i = 1; i < argc; ++i) {
            if (argv[i] == name) return true;
        }
        return false;
    };
    try {
        std::printf("# VORN benchmarks (%u hardware threads)\n",
                    std::thread::hardware_concurrency());
        for (const auto& [name, run] : sections) {
            if (wanted(name)) run();
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "vorn-bench: %s\n", error.what());
        return 1;
    }
    return 0;
}
