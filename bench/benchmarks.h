#pragma once
// The benchmark sections; each prints its own table. Run from the main thread, inside the
// private network and mount namespace that scripts/bench.sh sets up.

namespace vorn::bench {

void run_protocol_benchmark();
void run_block_benchmark();
void run_block_time_benchmark();
void run_starts_benchmark();
void run_address_benchmark();
void run_host_benchmark();

}  // namespace vorn::bench
