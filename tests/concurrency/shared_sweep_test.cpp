// Local-AI sweeps shared by concurrent callers: every caller's report comes from a sweep that
// began after its call, at most one sweep runs at a time, and a failing sweep fails each
// caller that shared it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "shared_sweep.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(SharedSweep, EveryCallerGetsASweepThatBeganAfterItsCall) {
    SharedSweep sweeps;
    std::atomic<int> running{0}, most{0}, runs{0};
    std::mutex starts_mutex;
    std::vector<Clock::time_point> starts;  // guarded by starts_mutex
    const auto sweep = [&] {
        const int now = ++running;
        most = std::max(most.load(), now);
        // Read inside the sweep, so it can't be earlier than the moment the sweep was launched.
        const auto began = Clock::now();
        {
            std::lock_guard lock(starts_mutex);
            starts.push_back(began);
        }
        std::this_thread::sleep_for(20ms);
        --running;
        local_ai::LocalAiReport report;
        report.ok = true;
        report.stopped = {std::to_string(++runs)};
        // The sweep's start travels in its report, for the callers to check.
        report.errors = {{"began", std::to_string(began.time_since_epoch().count())}};
        return report;
    };
    std::atomic<int> too_early{0};
    std::vector<std::jthread> callers;
    for (int c = 0; c < 32; ++c) {
        callers.emplace_back([&, c] {
            // Callers set off 3 ms apart while a sweep lasts at least 20 ms, so calls arrive in
            // the middle of one. Such a caller must wait for the next sweep.
            std::this_thread::sleep_for(std::chrono::milliseconds(c * 3));
            for (int i = 0; i < 5; ++i) {
                const auto called = Clock::now();
                const auto report = sweeps.run_after_now(sweep);
                // Turns the tick count back into a time of the same clock and unit, so the
                // comparison loses no precision.
                const Clock::time_point began{Clock::duration{std::stoll(report.errors.at(0).second)}};
                if (began < called) ++too_early;
            }
        });
    }
    // Joins all callers; from here on `starts` is read without its mutex.
    callers.clear();
    EXPECT_EQ(too_early, 0);
    EXPECT_EQ(most, 1);
    // 160 calls must need fewer than 40 sweeps.
    EXPECT_LT(runs, 32 * 5 / 4) << "callers that wait together share one sweep";
    ASSERT_TRUE(sweeps.last_start());
    EXPECT_LE(*sweeps.last_start(), starts.back()) << "taken as the last sweep began";
    // Later than the sweep before the last. Two entries surely exist, as one caller's five
    // successive calls each need a newer sweep.
    EXPECT_GT(*sweeps.last_start(), starts[starts.size() - 2]);
}

TEST(SharedSweep, AFailingSweepFailsEveryCallerThatSharedItAndTheNextOneRunsAgain) {
    SharedSweep sweeps;
    EXPECT_FALSE(sweeps.last_start());
    std::atomic<bool> fail{true};
    const auto sweep = [&]() -> local_ai::LocalAiReport {
        std::this_thread::sleep_for(30ms);
        if (fail) throw std::runtime_error("powershell.exe cannot be run");
        return local_ai::LocalAiReport{true, {}, {}};
    };
    std::atomic<int> failures{0};
    {
        // The scope joins the four threads before the failures are counted and `fail` is changed.
        std::vector<std::jthread> callers;
        for (int c = 0; c < 4; ++c) {
            callers.emplace_back([&] {
                try {
                    sweeps.run_after_now(sweep);
                } catch (const std::runtime_error&) {
                    ++failures;
                }
            });
        }
    }
    // Holds however the callers were grouped, since every sweep throws until `fail` is cleared.
    EXPECT_EQ(failures, 4);
    fail = false;
    // A past failure must not be kept and handed to a later caller.
    EXPECT_TRUE(sweeps.run_after_now(sweep).ok);
}

}  // namespace
}  // namespace vorn
