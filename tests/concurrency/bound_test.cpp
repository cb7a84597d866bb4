// The bound on work side by side: the helper's own contract, and never more PowerShell
// processes at once than MAX_POWERSHELL_PROCESSES in the real service during a block with
// status queries coming in, read from the stand-in's invocation log.

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>

#include "bounded.h"
#include "runner.h"
#include "service_fixture.h"

namespace vorn::test {
namespace {

// The set is ordered, so its first element is the lowest failing index, whatever order a row lists
// them in.
struct BoundedCase {
    std::string name;
    std::size_t count;
    std::size_t limit;
    std::set<std::size_t> throwing;
};

void PrintTo(const BoundedCase& row, std::ostream* out) { *out << row.name; }

std::set<std::size_t> indices_below(std::size_t count) {
    std::set<std::size_t> indices;
    for (std::size_t i = 0; i < count; ++i) indices.insert(i);
    return indices;
}

class ForEachBounded : public testing::TestWithParam<BoundedCase> {};

TEST_P(ForEachBounded, RunsEveryIndexUpToTheFirstFailureWithinTheLimit) {
    const BoundedCase& c = GetParam();
    // Sized once and never grown, because atomics can be neither copied nor moved; each counter
    // starts at zero.
    std::vector<std::atomic<int>> runs(c.count);
    std::atomic<std::size_t> inside{0};
    std::atomic<std::size_t> most{0};
    std::optional<std::string> thrown;
    try {
        for_each_bounded(c.count, c.limit, [&](std::size_t i) {
            const std::size_t now = ++inside;
            // Raises `most` to `now` without a lock. A failed exchange reloads `seen`, so the loop
            // ends once the new peak is stored or another thread has stored one at least as high.
            for (std::size_t seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
            }
            // Keeps each call inside long enough for others to join it; with an instant body the
            // peak could stay at 1 and the limit would go untested.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            ++runs[i];
            // Counted down before the throw, so a failing index does not stay counted as inside
            // and raise later peaks.
            --inside;
            if (c.throwing.count(i)) throw std::runtime_error("index " + std::to_string(i));
        });
    } catch (const std::runtime_error& error) {
        thrown = error.what();
    }
    // For {17, 9} this is 9: indices 0 to 9 must have run exactly once, 10 to 59 at most once.
    // Without failures it equals the count, and the first loop covers every index.
    const std::size_t first_failure = c.throwing.empty() ? c.count : *c.throwing.begin();
    for (std::size_t i = 0; i <= first_failure && i < c.count; ++i) EXPECT_EQ(runs[i], 1) << i;
    for (std::size_t i = first_failure + 1; i < c.count; ++i) EXPECT_LE(runs[i], 1) << i;
    EXPECT_LE(most.load(), std::max<std::size_t>(c.limit, 1));
    if (c.throwing.empty()) {
        EXPECT_FALSE(thrown);
    } else {
        // An empty optional equals no string, so this also fails when nothing was thrown.
        EXPECT_EQ(thrown, "index " + std::to_string(first_failure))
            << "what a loop would meet first";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ForEachBounded,
    testing::Values(BoundedCase{"nothing", 0, 8, {}}, BoundedCase{"fewer_than_the_limit", 3, 8, {}},
                    BoundedCase{"many_more_than_the_limit", 200, 8, {}},
                    BoundedCase{"limit_zero_still_runs_on_the_caller", 5, 0, {}},
                    BoundedCase{"two_failures_lowest_wins", 60, 8, {17, 9}},
                    BoundedCase{"failure_at_the_last_index", 20, 4, {19}},
                    BoundedCase{"every_index_fails", 30, 8, indices_below(30)}),
    [](const auto& row) { return row.param.name; });

class PowerShellBound : public ServiceTest {};

TEST_F(PowerShellBound, ABlockWithStatusQueriesNeverRunsMoreProcessesThanTheBound) {
    Json paths = Json::array();
    for (int i = 0; i < 24; ++i) paths.push_back("C:\\Tools\\tool-" + std::to_string(i) + ".exe");
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // service starts.
    std::ofstream(data() / "enterprise_ai.json", std::ios::binary)
        << to_indented(Json{{"executable_paths", paths}});
    machine_.update([](sim::Machine& m) {
        m.faults.delay_ms = 150;
        // No resident host comes up: every script is a process of its own, as after a host fault.
        m.faults.host.refuse_hello = true;
    });
    write_state(R"({"mode": "BLOCKED", "reason": "HUMAN_EMERGENCY"})");
    start();  // the start in BLOCKED has created the 24 rules once already

    // The pollers ask for the status while the block below is in progress.
    std::vector<std::jthread> pollers;
    for (int p = 0; p < 3; ++p) {
        pollers.emplace_back([] {
            for (int i = 0; i < 4; ++i) {
                EXPECT_EQ(request(Json{{"op", "status"}})["mode"], "BLOCKED");
            }
        });
    }
    EXPECT_EQ(request(Json{{"op", "block"}})["ok"], true);
    // Destroying the threads joins them, so the log is read after the last status query has been
    // answered.
    pollers.clear();

    const auto log = machine_.invocations();
    // Equality checks both sides: a lower peak would mean that the load never filled the limit and
    // so did not test it.
    EXPECT_EQ(sim::max_concurrent(log), static_cast<int>(MAX_POWERSHELL_PROCESSES))
        << "bounded, and the bound is reached";
    // A block that made the rules again would bring this count to 48.
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const auto& run) {
                                return run.script &&
                                       run.script->starts_with(
                                           "New-NetFirewallRule -DisplayName 'VORN - AI BLOCK");
                            }),
              24)
        << "made at the start; the block keeps them";
}

}  // namespace
}  // namespace vorn::test
