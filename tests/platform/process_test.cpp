#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "process.h"

namespace vorn {
namespace {

// The helper program built beside this test (child_main.cpp); found by the system's search.
const std::string CHILD = "vorn-test-child";

std::string echoed(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& arg : args) out += std::to_string(arg.size()) + ":" + arg;
    return out;
}

TEST(Process, ArgumentsArriveAsSent) {
    const std::vector<std::string> args = {
        "",           "plain",      "two words", "tab\there",  "quote\"inside", "\"",
        "back\\slash", "trailing\\", "\\\"",     "a b\\\\\"c", "it's",          "C:\\Program Files\\",
    };
    std::vector<std::string> sent = {"echo"};
    sent.insert(sent.end(), args.begin(), args.end());
    const ProcessOutput result = run_process(CHILD, sent);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, echoed(args));
    EXPECT_EQ(result.err, "");
}

TEST(Process, ReportsExitCodeAndBothStreams) {
    for (int code : {0, 1, 7, 255}) {
        const ProcessOutput result = run_process(CHILD, {"exit", std::to_string(code)});
        EXPECT_EQ(result.exit_code, code);
        EXPECT_EQ(result.out, "to out");
        EXPECT_EQ(result.err, "to err");
    }
}

TEST(Process, DrainsBothStreamsWhenBothOutgrowThePipes) {
    const ProcessOutput result = run_process(CHILD, {"flood", "1048576"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, std::string(1048576, 'o'));
    EXPECT_EQ(result.err, std::string(1048576, 'e'));
}

TEST(Process, MissingProgramIsAStartError) {
    try {
        run_process("vorn-no-such-program", {"x"});
        FAIL() << "started a program that does not exist";
    } catch (const ProcessStartError& error) {
        const std::string message = error.what();
        EXPECT_NE(message.find("vorn-no-such-program"), std::string::npos) << message;
        EXPECT_GT(message.size(), std::string("vorn-no-such-program").size() + 10) << message;
    }
}

// A long-running child started while another run is under way must not keep that run's pipes
// open: the short runs finish while the long ones still sleep.
TEST(Process, ConcurrentRunsDoNotHoldEachOthersPipes) {
    std::atomic<int> sleepers_done{0};
    std::vector<std::thread> sleepers;
    std::atomic<bool> stop_starting{false};
    std::thread starter([&] {
        for (int i = 0; i < 4 && !stop_starting; ++i) {
            sleepers.emplace_back([&] {
                run_process(CHILD, {"sleep", "3000"});
                ++sleepers_done;
            });
        }
    });
    for (int i = 0; i < 12; ++i) {
        const ProcessOutput result = run_process(CHILD, {"echo", std::to_string(i)});
        EXPECT_EQ(result.out, echoed({std::to_string(i)}));
    }
    EXPECT_EQ(sleepers_done.load(), 0) << "a short run waited for a sleeping child";
    stop_starting = true;
    starter.join();
    for (auto& sleeper : sleepers) sleeper.join();
}

}  // namespace
}  // namespace vorn
