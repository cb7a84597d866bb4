#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <random>
#include <string>

#include "runner.h"
#include "sim_state.h"

namespace vorn {
namespace {

// A fresh simulated machine for each test, named to the stand-in through VORN_SIM_DIR.
class WindowsRunner : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device seed;
        dir_ = std::filesystem::temp_directory_path() / ("vorn-sim-" + std::to_string(seed()));
        sim::StateFolder(dir_).init();
        ASSERT_TRUE(SetEnvironmentVariableW(L"VORN_SIM_DIR", dir_.c_str()));
    }
    void TearDown() override {
        SetEnvironmentVariableW(L"VORN_SIM_DIR", nullptr);
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    sim::StateFolder folder() const { return sim::StateFolder(dir_); }

    std::filesystem::path dir_;
};

// The stand-in splits its command line with CommandLineToArgvW, as Windows PowerShell does, and
// logs what it got.
TEST_F(WindowsRunner, ScriptArrivesAsOneArgumentByteForByte) {
    const std::string path =
        "C:\\Users' Tools\\say \"hi\"\\ back\\\\\"slash\\ caf\xc3\xa9 \xe2\x80\x99q\\app.exe";
    const std::string script = "New-NetFirewallRule -DisplayName 'VORN - AI BLOCK - 001' "
                               "-Direction Outbound -Program " +
                               ps_quote(path) + " -Action Block -Profile Any | Out-Null";
    const CommandResult result = _powershell(script);
    EXPECT_TRUE(result.ok) << result.err;

    const auto runs = folder().invocations();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].args, (std::vector<std::string>{"-NoProfile", "-NonInteractive",
                                                      "-ExecutionPolicy", "Bypass", "-Command",
                                                      std::string(UTF8_OUTPUT_PREFIX) + script}));
    EXPECT_EQ(runs[0].script, script);
    const auto rules = folder().machine().rules;
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].display_name, "VORN - AI BLOCK - 001");
    EXPECT_EQ(rules[0].program, path);
}

TEST_F(WindowsRunner, FailingScriptGivesItsExitStatusAndErrorText) {
    const CommandResult result = _powershell("Get-Unknown 'x'");
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err, "");
    EXPECT_EQ(result.err.find('\r'), std::string::npos) << "line ends are not normalised";
    ASSERT_EQ(folder().invocations().size(), 1u);
}

}  // namespace
}  // namespace vorn
