/*
 * Runs a small child program through run_process and checks what passes between them: arguments,
 * both output streams, standard input and the exit code. The fixture puts the child's folder first
 * on PATH, so it is started by bare name, and its arguments tell it what to do.
 */
#include "process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "sim_fixture.h"

namespace vorn {
namespace {

class RunProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* path = std::getenv("PATH");
        test::set_env("PATH", std::string(VORN_TEST_CHILD_DIR) + ":" + (path ? path : ""));
    }

    static ProcessOutput child(std::vector<std::string> args) {
        return run_process(VORN_TEST_CHILD, args);
    }
};

std::vector<std::string> _split_nul(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    // A part counts only once its NUL is found, so "a\0\0" gives "a" and "": empty arguments are
    // kept.
    for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
        parts.push_back(text.substr(start, end - start));
    }
    return parts;
}

TEST_F(RunProcess, PassesEveryArgumentUnchangedWithoutAShell) {
    std::vector<std::string> args = {"",     "a b",   "$HOME",      "*",
                                     "'\"`", "a;b|c", "Zo\xC3\xAB", "args"};
    ProcessOutput output = child(args);
    EXPECT_EQ(output.exit_code, 0);
    EXPECT_EQ(_split_nul(output.out), args);
}

TEST_F(RunProcess, ReadsMegabytesOnBothStreamsWithoutBlocking) {
    const std::size_t size = 8 * 1024 * 1024;
    // Far more than a pipe holds: reading one stream to its end before the other would leave both
    // sides waiting.
    ProcessOutput output = child({"flood " + std::to_string(size)});
    EXPECT_EQ(output.exit_code, 0);
    EXPECT_EQ(output.out, std::string(size, 'o'));
    EXPECT_EQ(output.err, std::string(size, 'e'));
}

TEST_F(RunProcess, ReportsExitCodesAndNeverZeroForASignal) {
    EXPECT_EQ(child({"out 6869 exit 7"}).exit_code, 7);
    EXPECT_EQ(child({"out 6869 exit 7"}).out, "hi");
    // A killed child has no exit code of its own, and zero would pass for success.
    EXPECT_NE(child({"kill"}).exit_code, 0);
}

TEST_F(RunProcess, GivesTheChildAnEmptyStandardInput) {
    EXPECT_EQ(child({"stdin"}).out, "stdin:0");
}

TEST_F(RunProcess, RaisesWhenTheProgramIsNotOnThePath) {
    EXPECT_THROW(run_process("vorn-no-such-program", {}), ProcessStartError);
}

}  // namespace
}  // namespace vorn
