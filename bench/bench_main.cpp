// The benchmark program: protocol throughput and latency against a baseline server, and the
// cost of an emergency block and of a status query in BLOCKED. Run it through scripts/bench.sh.

#include <cstdio>
#include <exception>
#include <thread>

#include "benchmarks.h"

int main() {
    try {
        std::printf("# VORN benchmarks (%u hardware threads)\n", std::thread::hardware_concurrency());
        vorn::bench::run_protocol_benchmark();
        vorn::bench::run_block_benchmark();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "vorn-bench: %s\n", error.what());
        return 1;
    }
    return 0;
}
