// The benchmark program: protocol throughput and latency against a baseline server, the cost of
// an emergency block and of a status query in BLOCKED, and the address rules during the
// background refresh. Run it through scripts/bench.sh; with arguments (protocol, block,
// address) only those sections run.

#include <cstdio>
#include <cstring>
#include <exception>
#include <thread>

#include "benchmarks.h"

int main(int argc, char** argv) {
    const auto wanted = [&](const char* section) {
        if (argc < 2) return true;
        for (int i = 1; i < argc; ++i) {
            if (std::strcmp(argv[i], section) == 0) return true;
        }
        return false;
    };
    try {
        std::printf("# VORN benchmarks (%u hardware threads)\n",
                    std::thread::hardware_concurrency());
        if (wanted("protocol")) vorn::bench::run_protocol_benchmark();
        if (wanted("block")) vorn::bench::run_block_benchmark();
        if (wanted("address")) vorn::bench::run_address_benchmark();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "vorn-bench: %s\n", error.what());
        return 1;
    }
    return 0;
}
