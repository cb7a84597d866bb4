/*
 * Starts a real helper program to check how arguments, output streams, exit codes, time limits and
 * pipes are handled. The helper's first argument picks what it does, and the tests judge it by its
 * output, its exit code or a file in a temporary folder. Tests with long-running children use a
 * release file: the child waits until the test creates it, so the test must do that before joining
 * the thread that runs the child.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "file_ops.h"
#include "process.h"
#include "temp_dir.h"

namespace vorn {
namespace {

using test::TempDir;

// The helper program built beside this test (child_main.cpp); found by the system's search.
const std::string CHILD = "vorn-test-child";

// The length before each argument makes empty, split and merged ones visible: {"", "a b"} gives
// "0:3:a b".
std::string echoed(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& arg : args) out += std::to_string(arg.size()) + ":" + arg;
    return out;
}

TEST(Process, ArgumentsArriveAsSent) {
    // Quotes, spaces and backslashes before a quote or at the end test command-line quoting;
    // $HOME, *, %PATH% and the like would change if a shell came between.
    const std::vector<std::string> args = {
        "",           "plain",      "two words", "tab\there",  "quote\"inside", "\"",
        "back\\slash", "trailing\\", "\\\"",     "a b\\\\\"c", "it's",          "C:\\Program Files\\",
        "$HOME",      "*",          "a;b|c",     "%PATH%",     "`whoami`",
    };
    std::vector<std::string> sent = {"echo"};
    sent.insert(sent.end(), args.begin(), args.end());
    const ProcessOutput result = run_process(CHILD, sent);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, echoed(args));
    EXPECT_EQ(result.err, "");
}

TEST(Process, ReportsExitCodeAndBothStreams) {
    const std::uint64_t ended = processes_ended();
    for (int code : {0, 1, 7, 255}) {
        const ProcessOutput result = run_process(CHILD, {"exit", std::to_string(code)});
        EXPECT_EQ(result.exit_code, code);
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.out, "to out");
        EXPECT_EQ(result.err, "to err");
    }
    // The counter is compared with its value at the start because earlier runs in the same process
    // may have raised it; the four codes add four.
    EXPECT_EQ(processes_ended(), ended + 4);
}

TEST(Process, GivesTheChildAnEmptyStandardInput) {
    EXPECT_EQ(run_process(CHILD, {"stdin"}).out, "stdin:0");
}

TEST(Process, AChildEndedByASignalNeverReportsSuccess) {
    // On POSIX a child ended by a signal has no exit code, and the exit bits of its wait status
    // usually read 0, which would pass for success.
    EXPECT_NE(run_process(CHILD, {"signal"}).exit_code, 0);
}

TEST(Process, DrainsBothStreamsWhenBothOutgrowThePipes) {
    // One mebibyte per stream exceeds the usual pipe buffer. Reading one stream to its end before
    // the other would leave the child blocked on the full pipe and both sides waiting.
    const ProcessOutput result = run_process(CHILD, {"flood", "1048576"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, std::string(1048576, 'o'));
    EXPECT_EQ(result.err, std::string(1048576, 'e'));
}

// Killed at the limit with everything it started: the grandchild never gets to create its file.
TEST(Process, TheTimeLimitEndsTheChildAndWhatItStarted) {
    TempDir dir;
    const auto late = dir / "late";
    const auto began = std::chrono::steady_clock::now();
    const ProcessOutput hung =
        run_process(CHILD, {"hang", late.string()}, std::chrono::milliseconds(300));
    EXPECT_TRUE(hung.timed_out);
    EXPECT_NE(hung.exit_code, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5))
        << "the run outlived its limit";
    // Checking at once would prove nothing; the pause gives a surviving grandchild time to create
    // the file.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_FALSE(std::filesystem::exists(late)) << "a process of the run lives on";

    // A run that ends within its limit keeps its own exit code and output.
    const ProcessOutput quick = run_process(CHILD, {"exit", "7"}, std::chrono::seconds(30));
    EXPECT_FALSE(quick.timed_out);
    EXPECT_EQ(quick.exit_code, 7);
    EXPECT_EQ(quick.out, "to out");
}

TEST(Process, MissingProgramIsAStartError) {
    try {
        run_process("vorn-no-such-program", {"x"});
        FAIL() << "started a program that does not exist";
    } catch (const ProcessStartError& error) {
        const std::string message = error.what();
        EXPECT_NE(message.find("vorn-no-such-program"), std::string::npos) << message;
        // More than ten characters beyond the program's name are required, so the message must
        // carry a reason as well.
        EXPECT_GT(message.size(), std::string("vorn-no-such-program").size() + 10) << message;
    }
}

// A long-running child started while another run is under way must not keep that run's pipes
// open: the short runs all finish while the long ones still wait.
TEST(Process, ConcurrentRunsDoNotHoldEachOthersPipes) {
    TempDir dir;
    const auto release = dir / "release";
    // Filled by the starter thread and read here only after that thread is joined, so the vector
    // needs no lock.
    std::vector<std::thread> waiters;
    std::thread starter([&] {
        for (int i = 0; i < 4; ++i) {
            waiters.emplace_back([&] { run_process(CHILD, {"wait", release.string()}); });
        }
    });
    std::atomic<bool> short_runs_done{false};
    std::thread short_runs([&] {
        for (int i = 0; i < 12; ++i) {
            const ProcessOutput result = run_process(CHILD, {"echo", std::to_string(i)});
            EXPECT_EQ(result.out, echoed({std::to_string(i)}));
        }
        short_runs_done = true;
    });
    // The long runs wait for a file created only after this loop, so a short run stuck behind them
    // would never finish; the deadline turns that into a failure.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!short_runs_done && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Not an ASSERT: returning here would destroy joinable threads, which ends the whole program.
    EXPECT_TRUE(short_runs_done) << "a short run waited for a long-running child";
    // Appending nothing still creates the file, which lets the waiting children end. It must come
    // before the joins.
    append_to_file(release, "");
    starter.join();
    for (auto& waiter : waiters) waiter.join();
    short_runs.join();
}

}  // namespace
// A resident child: what is written reaches it and its answer comes back; kill() ends it and
// its output even while a child started later, through run_process, is still alive, so no
// other child holds its pipes.
TEST(ResidentProcess, TalksOverItsPipesAndEndsOnKillWhateverOtherChildrenRun) {
    ResidentProcess relay(CHILD, {"relay"});
    ASSERT_TRUE(relay.write("frame-1"));
    std::string back;
    char buffer[64];
    // A pipe may deliver the 7 bytes of "frame-1" in pieces, so reads are gathered until all have
    // come. A read of 0 means the output ended, and the assertion stops the loop then.
    while (back.size() < 7) {
        const std::size_t got = relay.read(buffer, sizeof buffer);
        ASSERT_GT(got, 0u);
        back.append(buffer, got);
    }
    EXPECT_EQ(back, "frame-1");

    const TempDir dir;
    const auto release = dir.path() / "release";
    std::thread other([&] { run_process(CHILD, {"wait", release.string()}); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // started after the relay
    const auto killed = std::chrono::steady_clock::now();
    relay.kill();
    // A pipe reports its end only once every writing handle is closed. The other child is still
    // waiting for its release file, so a copy held there would keep this read from ending.
    EXPECT_EQ(relay.read(buffer, sizeof buffer), 0u) << "the end of its output";
    EXPECT_LT(std::chrono::steady_clock::now() - killed, std::chrono::seconds(5));
    // A mebibyte is more than a pipe usually buffers, so the write cannot succeed just by filling
    // the buffer.
    EXPECT_FALSE(relay.write(std::string(1 << 20, 'x'))) << "its input is closed";
    append_to_file(release, "");
    other.join();
}

}  // namespace vorn
